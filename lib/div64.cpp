// 64-bit divisions built from 32-bit ones and shift-and-subtract.
#include <zelvo/math64.h>

namespace zelvo {

namespace {

// Callers never divide by zero; should one do so, the quotient saturates and
// the remainder is 0 rather than the processor trapping.
u32 divide_by_zero(u64* n) {
  *n = ~u64{0};
  return 0;
}

}  // namespace

u32 __div64_32(u64* n, u32 base) {
  if (base == 0) return divide_by_zero(n);
  u64 rem = *n;
  u64 b = base;
  u64 res = 0, d = 1;
  u32 high = static_cast<u32>(rem >> 32);

  // Remove the upper word with one 32-bit division, so that the loop below
  // runs about 32 rounds at most.
  if (high >= base) {
    high /= base;
    res = u64{high} << 32;
    rem -= u64{high * base} << 32;
  }
  while (static_cast<s64>(b) > 0 && b < rem) {
    b += b;
    d += d;
  }
  do {
    if (rem >= b) {
      rem -= b;
      res += d;
    }
    b >>= 1;
    d >>= 1;
  } while (d);

  *n = res;
  return static_cast<u32>(rem);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder) {
  u32 quotient = 0;
  if (divisor == 0) {
    *remainder = 0;
    return ~0u;
  }
  while (dividend >= divisor) {
    dividend -= divisor;
    ++quotient;
  }
  *remainder = dividend;
  return quotient;
}

namespace {

// A 64-by-32 division with the processor's own division when the dividend
// fits in 32 bits.
u64 div_u64_u32(u64 dividend, u32 divisor, u32* remainder) {
  if ((dividend >> 32) == 0 && divisor != 0) {
    u32 n = static_cast<u32>(dividend);
    *remainder = n % divisor;
    return n / divisor;
  }
  *remainder = __div64_32(&dividend, divisor);
  return dividend;
}

// The 128-bit product a * b as two 64-bit halves, from 32-bit multiplies.
struct u128_parts {
  u64 high, low;
};

u128_parts mul_u64_u64(u64 a, u64 b) {
  u64 a_lo = static_cast<u32>(a), a_hi = a >> 32;
  u64 b_lo = static_cast<u32>(b), b_hi = b >> 32;
  u64 lo_lo = a_lo * b_lo;
  u64 hi_lo = a_hi * b_lo;
  u64 lo_hi = a_lo * b_hi;
  u64 hi_hi = a_hi * b_hi;
  u64 middle = (lo_lo >> 32) + static_cast<u32>(hi_lo) + static_cast<u32>(lo_hi);
  return {hi_hi + (hi_lo >> 32) + (lo_hi >> 32) + (middle >> 32), (middle << 32) | static_cast<u32>(lo_lo)};
}

// True when q * divisor > dividend, without overflow.
bool product_exceeds(u64 q, u64 divisor, u64 dividend) {
  u128_parts p = mul_u64_u64(q, divisor);
  return p.high != 0 || p.low > dividend;
}

int bit_length(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

}  // namespace

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder) {
  u64 magnitude = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
  u32 divisor_magnitude = divisor < 0 ? 0u - static_cast<u32>(divisor) : static_cast<u32>(divisor);
  u32 rem;
  u64 quotient = div_u64_u32(magnitude, divisor_magnitude, &rem);

  *remainder = dividend < 0 ? -static_cast<s32>(rem) : static_cast<s32>(rem);
  if ((dividend < 0) != (divisor < 0)) quotient = 0 - quotient;
  return static_cast<s64>(quotient);
}

u64 div64_u64(u64 dividend, u64 divisor) {
  u32 high = static_cast<u32>(divisor >> 32);
  if (high == 0) {
    u32 rem;
    return div_u64_u32(dividend, static_cast<u32>(divisor), &rem);
  }

  // Both shifted so that the divisor fits in 32 bits: the quotient of the
  // shifted values is within a few units of the true one.
  int shift = 1 + bit_length(high);
  u32 rem;
  u64 q = div_u64_u32(dividend >> shift, static_cast<u32>(divisor >> shift), &rem);

  while (q && product_exceeds(q, divisor, dividend)) --q;
  while (dividend - q * divisor >= divisor) ++q;
  return q;
}

s64 div64_s64(s64 dividend, s64 divisor) {
  u64 a = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
  u64 b = divisor < 0 ? 0 - static_cast<u64>(divisor) : static_cast<u64>(divisor);
  u64 q = div64_u64(a, b);
  if ((dividend < 0) != (divisor < 0)) q = 0 - q;
  return static_cast<s64>(q);
}

}  // namespace zelvo
