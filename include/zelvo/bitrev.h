// Bit reversal of 8-, 16- and 32-bit values.
#pragma once

#include <zelvo/lookup_table.h>
#include <zelvo/types.h>

namespace zelvo {

// Entry i is i with its eight bits in reverse order.
extern const lookup_table<u8, 256> byte_rev_table;

inline u8 bitrev8(u8 x) { return byte_rev_table[x]; }
u16 bitrev16(u16 x);
u32 bitrev32(u32 x);

}  // namespace zelvo
