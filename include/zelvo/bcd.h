// Packed BCD bytes: tens digit in the high nibble, units in the low one.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Only the low byte counts, and its low nibble is not checked: 0x1F gives 25.
unsigned _bcd2bin(unsigned v);
// Truncated to 8 bits: 100 gives 0xA0.
u8 _bin2bcd(unsigned v);

}  // namespace zelvo
