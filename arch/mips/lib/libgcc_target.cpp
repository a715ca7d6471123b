// The compiler's helper routines for 64-bit arithmetic on a 32-bit core:
// the image links no compiler runtime, so it carries its own.
#include <zelvo/types.h>

using zelvo::s64;
using zelvo::u32;
using zelvo::u64;

namespace {

// Shift-and-subtract division; the quotient goes in the return value and the
// remainder through rem.
u64 udivmod64(u64 n, u64 d, u64* rem) {
  if (d == 0) __builtin_trap();
  u64 q = 0, r = 0;
  for (int i = 63; i >= 0; --i) {
    r = (r << 1) | ((n >> i) & 1);
    if (r >= d) {
      r -= d;
      q |= u64{1} << i;
    }
  }
  if (rem) *rem = r;
  return q;
}

}  // namespace

extern "C" {

u64 __udivdi3(u64 n, u64 d) { return udivmod64(n, d, nullptr); }

u64 __umoddi3(u64 n, u64 d) {
  u64 r;
  udivmod64(n, d, &r);
  return r;
}

s64 __divdi3(s64 n, s64 d) {
  bool neg = (n < 0) != (d < 0);
  u64 q = udivmod64(n < 0 ? 0 - static_cast<u64>(n) : static_cast<u64>(n),
                    d < 0 ? 0 - static_cast<u64>(d) : static_cast<u64>(d), nullptr);
  return static_cast<s64>(neg ? 0 - q : q);
}

s64 __moddi3(s64 n, s64 d) {
  u64 r;
  udivmod64(n < 0 ? 0 - static_cast<u64>(n) : static_cast<u64>(n),
            d < 0 ? 0 - static_cast<u64>(d) : static_cast<u64>(d), &r);
  return static_cast<s64>(n < 0 ? 0 - r : r);
}
}
