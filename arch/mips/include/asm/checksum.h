// The Internet checksum (RFC 1071) over kernel buffers.
//
// A partial sum is a 32-bit one's-complement accumulator: carries out of bit
// 31 are added back into bit 0. Folded to 16 bits and complemented it gives
// the checksum; any two partial sums with the same folded value are
// equivalent. Buffers are summed as little-endian 16-bit words counted from
// their first byte; a last odd byte is the low byte of a word whose high byte
// is 0.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

using __wsum = u32;

__wsum csum_partial(const void* buff, int len, __wsum sum);

// Copies len bytes between kernel buffers (either may be unaligned, len may
// be 0) and returns the partial sum of the bytes copied added to sum.
__wsum csum_partial_copy_nocheck(const void* src, void* dst, int len, __wsum sum);

}  // namespace zelvo
