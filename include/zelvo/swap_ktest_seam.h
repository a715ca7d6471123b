// Test-only seam to the swap test disk (sim/devices/swap_disk_ktest.cpp):
// a window of plain bytes on the board's bus whose store is a host image
// file, outside the kernel's RAM. The image is formatted by the host's
// standard swap-area tool and can be examined by its standard probes after
// the kernel used it. The kernel proper never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Physical start and size of the window.
#define ZS_KTEST_SWAPDISK_BASE 0x14000000u
#define ZS_KTEST_SWAPDISK_WINDOW 0x08000000u

// Makes a fresh image of `bytes` bytes (zeroed, at most the window) and,
// when `mkswap_args` is not null, formats it with "mkswap ARGS IMAGE".
// 0, or -1 when the image or the tool failed.
int zs_ktest_swapdisk_attach(uint32_t bytes, const char* mkswap_args);
// Runs "TOOL IMAGE" on the host and copies its standard output (NUL
// terminated, cut to size). The tool's exit status.
int zs_ktest_swapdisk_tool(const char* tool, char* out, uint32_t size);
// Copies bytes of the image out or in, bypassing the bus.
void zs_ktest_swapdisk_bytes(uint32_t offset, uint8_t* out, uint32_t n);
void zs_ktest_swapdisk_fill(uint32_t offset, const uint8_t* in, uint32_t n);

#ifdef __cplusplus
}
#endif
