// Kernel-world side of the CRC benchmark.
#include <zelvo/crc32.h>

#include "crc_kernel.h"

extern "C" uint32_t zbench_crc32_le(uint32_t crc, const void* p, size_t len) { return zelvo::crc32_le(crc, p, len); }

extern "C" uint32_t zbench_crc32c_le(uint32_t crc, const void* p, size_t len) {
  return zelvo::__crc32c_le(crc, p, len);
}
