// The kernel's CRCs as seen from the host benchmark: plain C entries with
// fixed-width types, so that no kernel header meets a host one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t zbench_crc32_le(uint32_t crc, const void* p, size_t len);
uint32_t zbench_crc32c_le(uint32_t crc, const void* p, size_t len);

#ifdef __cplusplus
}
#endif
