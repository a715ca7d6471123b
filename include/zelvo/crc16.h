// 16-bit CRCs over byte buffers, one table look-up per byte. As with the
// 32-bit CRCs the caller passes and receives the raw register; only its low
// 16 bits are used.
#pragma once

#include <zelvo/lookup_table.h>
#include <zelvo/types.h>

namespace zelvo {

extern const lookup_table<u16, 256> crc16_table;      // reflected, polynomial 0xA001
extern const lookup_table<u16, 256> crc_ccitt_table;  // reflected, polynomial 0x8408
extern const lookup_table<u16, 256> crc_itu_t_table;  // non-reflected, polynomial 0x1021

// Reflected CRC-16 of polynomial 0x8005 (CRC-16/ARC from a register of 0).
u16 crc16(u16 crc, const void* p, size_t len);
// Reflected CRC-CCITT of polynomial 0x1021 (KERMIT from 0, X.25 style from 0xffff).
u16 crc_ccitt(u16 crc, const void* p, size_t len);
// Non-reflected CRC-ITU-T of polynomial 0x1021 (XMODEM from 0).
u16 crc_itu_t(u16 crc, const void* p, size_t len);

}  // namespace zelvo
