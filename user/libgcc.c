/* The compiler's helper routines for 64-bit division on a 32-bit CPU. */
typedef unsigned long long u64;
typedef long long s64;

/* Shift-and-subtract division; rem receives the remainder when not null.
 * Division by zero gives an all-ones quotient, as the hardware DIVU leaves
 * no defined result either. */
static u64 udivmod64(u64 n, u64 d, u64* rem) {
  if (d == 0) {
    if (rem) *rem = n;
    return ~0ull;
  }
  u64 q = 0, r = 0;
  if ((d >> 32) == 0 && (n >> 32) == 0) {
    unsigned q32 = (unsigned)n / (unsigned)d;
    if (rem) *rem = (unsigned)n - q32 * (unsigned)d;
    return q32;
  }
  for (int i = 63; i >= 0; --i) {
    r = (r << 1) | ((n >> i) & 1);
    if (r >= d) {
      r -= d;
      q |= 1ull << i;
    }
  }
  if (rem) *rem = r;
  return q;
}

u64 __udivdi3(u64 n, u64 d) { return udivmod64(n, d, 0); }

u64 __umoddi3(u64 n, u64 d) {
  u64 r;
  udivmod64(n, d, &r);
  return r;
}

s64 __divdi3(s64 n, s64 d) {
  int neg = (n < 0) != (d < 0);
  u64 q = udivmod64(n < 0 ? 0ull - (u64)n : (u64)n, d < 0 ? 0ull - (u64)d : (u64)d, 0);
  return neg ? (s64)(0ull - q) : (s64)q;
}

s64 __moddi3(s64 n, s64 d) {
  u64 r;
  udivmod64(n < 0 ? 0ull - (u64)n : (u64)n, d < 0 ? 0ull - (u64)d : (u64)d, &r);
  return n < 0 ? (s64)(0ull - r) : (s64)r;
}
