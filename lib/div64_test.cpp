// 64-bit divisions against the host compiler's own 64-bit division.
#include <zelvo/ktest.h>
#include <zelvo/math64.h>

namespace zelvo {
namespace {

KTEST(div64, div64_32_quotient_and_remainder) {
  struct {
    u64 n;
    u32 base;
  } cases[] = {
      {0, 7},
      {6, 7},
      {0xffffffffu, 10},
      {0x100000000ull, 3},
      {0xffffffffffffffffull, 1},
      {0xffffffffffffffffull, 0xffffffffu},
      {0xfffffffeffffffffull, 0xffffffffu},  // upper word just below the base
      {0x123456789abcdef0ull, 1000000000u},
      {0x8000000000000000ull, 0x80000001u},
  };
  for (auto& c : cases) {
    u64 n = c.n;
    u32 rem = __div64_32(&n, c.base);
    KEXPECT_EQ(n, c.n / c.base);
    KEXPECT_EQ(rem, static_cast<u32>(c.n % c.base));
  }
}

KTEST(div64, div_s64_rem_signs) {
  struct {
    s64 n;
    s32 d;
    s64 q;
    s32 r;
  } cases[] = {
      {-7, 2, -3, -1},
      {7, -2, -3, 1},
      {-7, -2, 3, -1},
      {7, 2, 3, 1},
      {-0x7fffffffffffffffll, 3, -0x2aaaaaaaaaaaaaaall, -1},
      {static_cast<s64>(0x8000000000000000ull), -0x7fffffff - 1, 0x100000000ll, 0},
      {0x500000000ll, -0x7fffffff - 1, -10, 0},
  };
  for (auto& c : cases) {
    s32 r = 99;
    KEXPECT_EQ(div_s64_rem(c.n, c.d, &r), c.q);
    KEXPECT_EQ(r, c.r);
  }
}

KTEST(div64, div64_u64_matches_native_division) {
  u64 cases[][2] = {
      {0, 0x100000000ull},
      {0xffffffffffffffffull, 0x100000000ull},
      {0xffffffffffffffffull, 0xffffffffffffffffull},
      {0xfffffffffffffffeull, 0xffffffffffffffffull},
      {0xffffffffffffffffull, 0x1ffffffffull},
      {0xffffffffffffffffull, 0x100000001ull},  // the shifted estimate is far off here
      {0x8000000000000000ull, 0x8000000000000001ull},
      {0x123456789abcdef0ull, 0x123456789ull},
      {1000, 7},
      {0xffffffffffffffffull, 3},
  };
  for (auto& c : cases) KEXPECT_EQ(div64_u64(c[0], c[1]), c[0] / c[1]);

  // Pseudo-random pairs with wide divisors.
  u64 x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    u64 n = x;
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    u64 d = x >> (i % 32);
    if (d == 0) d = 1;
    if (!KEXPECT_EQ(div64_u64(n, d), n / d)) break;
  }
}

KTEST(div64, div64_s64_truncates_toward_zero) {
  KEXPECT_EQ(div64_s64(-7, 2), -3);
  KEXPECT_EQ(div64_s64(7, -2), -3);
  KEXPECT_EQ(div64_s64(-7, -2), 3);
  KEXPECT_EQ(div64_s64(-0x7000000000000000ll, 0x100000000ll), -0x70000000ll);
  KEXPECT_EQ(div64_s64(0x7fffffffffffffffll, -0x7fffffffffffffffll), -1);
}

KTEST(div64, iter_div_u64_rem_small_quotients) {
  u64 rem = 0;
  KEXPECT_EQ(iter_div_u64_rem(3500000000ull, 1000000000u, &rem), 3u);
  KEXPECT_EQ(rem, 500000000ull);
  KEXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
  KEXPECT_EQ(rem, 5ull);
}

KTEST(div64, division_by_zero_does_not_trap) {
  u64 n = 1234;
  KEXPECT_EQ(__div64_32(&n, 0), 0u);
  KEXPECT_EQ(n, ~0ull);
  u64 rem = 1;
  KEXPECT_EQ(iter_div_u64_rem(5, 0, &rem), ~0u);
  s32 r;
  div_s64_rem(5, 0, &r);
  KEXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace zelvo
