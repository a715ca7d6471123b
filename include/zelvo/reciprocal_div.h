// Division by a run-time constant with a multiply: R = reciprocal_value(k)
// once, then a / k = (a * R) >> 32 with a 64-bit product.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// floor((2^32 + k - 1) / k) truncated to 32 bits.
u32 reciprocal_value(u32 k);

inline u32 reciprocal_divide(u32 a, u32 r) { return static_cast<u32>((u64{a} * r) >> 32); }

}  // namespace zelvo
