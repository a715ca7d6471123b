// 32-bit CRCs over byte buffers.
//
// Every function takes the current CRC register and returns the updated one;
// none applies an initial value, a final inversion or a reflection of the
// result, so a buffer may be processed in any number of consecutive pieces.
// The usual CRC-32 of a message is ~crc32_le(~0u, p, n).
#pragma once

#include <zelvo/lookup_table.h>
#include <zelvo/types.h>

namespace zelvo {

// Slice-by-8 tables T0..T7 of the three variants.
using crc32_slice_tables = lookup_tables<u32, 8, 256>;
extern const crc32_slice_tables crc32table_le;   // reflected, polynomial 0xEDB88320
extern const crc32_slice_tables crc32ctable_le;  // reflected Castagnoli, 0x82F63B78
extern const crc32_slice_tables crc32table_be;   // 0x04C11DB7 MSB first, words byte-swapped

// Reflected CRC-32 (least significant bit first).
u32 crc32_le(u32 crc, const void* p, size_t len);
// Reflected CRC-32C (Castagnoli).
u32 __crc32c_le(u32 crc, const void* p, size_t len);
// Non-reflected CRC-32 (most significant bit first).
u32 crc32_be(u32 crc, const void* p, size_t len);

}  // namespace zelvo
