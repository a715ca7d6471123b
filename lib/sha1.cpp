// The SHA-1 compression function over a 16-word rolling schedule window.
#include <zelvo/cryptohash.h>

namespace zelvo {

namespace {

inline u32 rol32(u32 x, int s) { return (x << s) | (x >> (32 - s)); }

inline u32 load_be32(const char* p) {
  const u8* b = reinterpret_cast<const u8*>(p);
  return (static_cast<u32>(b[0]) << 24) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 8) | b[3];
}

// Schedule word t: the block's own words first, then each new word from the
// window, stored over the word 16 places back.
inline u32 schedule(const char* data, u32* w, int t) {
  if (t < 16) return w[t] = load_be32(data + 4 * t);
  u32 x = w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15];
  return w[t & 15] = rol32(x, 1);
}

inline u32 round_function(int t, u32 b, u32 c, u32 d) {
  if (t < 20) return (d ^ (b & (c ^ d))) + 0x5A827999u;
  if (t < 40) return (b ^ c ^ d) + 0x6ED9EBA1u;
  if (t < 60) return ((b & c) + (d & (b ^ c))) + 0x8F1BBCDCu;
  return (b ^ c ^ d) + 0xCA62C1D6u;
}

}  // namespace

void sha_init(u32* digest) {
  digest[0] = 0x67452301u;
  digest[1] = 0xEFCDAB89u;
  digest[2] = 0x98BADCFEu;
  digest[3] = 0x10325476u;
  digest[4] = 0xC3D2E1F0u;
}

void sha_transform(u32* digest, const char* data, u32* workspace) {
  u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
  // Constant trip count: the compiler unrolls it into straight-line steps.
#pragma clang loop unroll(full)
  for (int t = 0; t < 80; ++t) {
    u32 temp = rol32(a, 5) + round_function(t, b, c, d) + e + schedule(data, workspace, t);
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = temp;
  }
  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
}

}  // namespace zelvo
