// Greatest common divisor and least common multiple.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// gcd(a, 0) = a.
u32 gcd(u32 a, u32 b);
// With one argument 0, the other; the product a * b is formed in 32 bits.
u32 lcm(u32 a, u32 b);

}  // namespace zelvo
