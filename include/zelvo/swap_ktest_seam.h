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

// The window's last page holds the disk's copy engine, which moves a run of
// bytes between the image and RAM in one go, as a disk controller's DMA
// does: the RAM address, the image offset and the length are set, then a
// command starts the copy, which is done when the command register is
// written; the status says whether it was. So the image is at most the
// window less that page.
#define ZS_KTEST_SWAPDISK_DMA (ZS_KTEST_SWAPDISK_WINDOW - 0x1000u)
#define ZS_KTEST_SWAPDISK_DMA_RAM 0x00u     // physical RAM address
#define ZS_KTEST_SWAPDISK_DMA_OFFSET 0x04u  // byte offset in the image
#define ZS_KTEST_SWAPDISK_DMA_LENGTH 0x08u  // bytes
#define ZS_KTEST_SWAPDISK_DMA_COMMAND 0x0Cu
#define ZS_KTEST_SWAPDISK_DMA_STATUS 0x10u  // 0 done, 1 refused (outside RAM or image)
#define ZS_KTEST_SWAPDISK_DMA_TO_RAM 1u     // command: image to RAM
#define ZS_KTEST_SWAPDISK_DMA_FROM_RAM 2u   // command: RAM to image

// Makes a fresh image of `bytes` bytes (zeroed, at most the window less
// the copy engine's page) and,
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
