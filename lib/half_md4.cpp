// Half MD4: three reduced MD4 rounds over eight words, used where a cheap
// 32-bit hash of a short key is wanted (directory indexes).
#include <zelvo/cryptohash.h>

namespace zelvo {

namespace {

inline u32 rol32(u32 x, int s) { return (x << s) | (x >> (32 - s)); }

inline u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 K2 = 0x5A827999u;
constexpr u32 K3 = 0x6ED9EBA1u;

template <u32 (*f)(u32, u32, u32)> inline void step(u32& v, u32 x, u32 y, u32 z, u32 in, u32 k, int s) {
  v = rol32(v + f(x, y, z) + in + k, s);
}

}  // namespace

u32 half_md4_transform(u32 buf[4], const u32 in[8]) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

  step<F>(a, b, c, d, in[0], 0, 3);
  step<F>(d, a, b, c, in[1], 0, 7);
  step<F>(c, d, a, b, in[2], 0, 11);
  step<F>(b, c, d, a, in[3], 0, 19);
  step<F>(a, b, c, d, in[4], 0, 3);
  step<F>(d, a, b, c, in[5], 0, 7);
  step<F>(c, d, a, b, in[6], 0, 11);
  step<F>(b, c, d, a, in[7], 0, 19);

  step<G>(a, b, c, d, in[1], K2, 3);
  step<G>(d, a, b, c, in[3], K2, 5);
  step<G>(c, d, a, b, in[5], K2, 9);
  step<G>(b, c, d, a, in[7], K2, 13);
  step<G>(a, b, c, d, in[0], K2, 3);
  step<G>(d, a, b, c, in[2], K2, 5);
  step<G>(c, d, a, b, in[4], K2, 9);
  step<G>(b, c, d, a, in[6], K2, 13);

  step<H>(a, b, c, d, in[3], K3, 3);
  step<H>(d, a, b, c, in[7], K3, 9);
  step<H>(c, d, a, b, in[2], K3, 11);
  step<H>(b, c, d, a, in[6], K3, 15);
  step<H>(a, b, c, d, in[1], K3, 3);
  step<H>(d, a, b, c, in[5], K3, 9);
  step<H>(c, d, a, b, in[0], K3, 11);
  step<H>(b, c, d, a, in[4], K3, 15);

  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
  return buf[1];
}

}  // namespace zelvo
