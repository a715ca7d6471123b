// Powers of two.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr bool is_power_of_2(u32 n) { return n && !(n & (n - 1)); }

// The smallest power of two that is at least n: 1 for 0 and 1, 0 when the
// answer does not fit 32 bits.
inline constexpr u32 roundup_pow_of_two(u32 n) {
  if (n <= 1) return 1;
  if (n > 0x80000000u) return 0;
  return 1u << (32 - __builtin_clz(n - 1));
}

}  // namespace zelvo
