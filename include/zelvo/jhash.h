// Bob Jenkins' lookup3 hash over 32-bit words: the hash tables of the
// flows, connections, netlink ports and futexes.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline u32 jhash_rol32(u32 w, int s) { return (w << s) | (w >> (32 - s)); }

inline void jhash_mix(u32& a, u32& b, u32& c) {
  a -= c; a ^= jhash_rol32(c, 4); c += b;
  b -= a; b ^= jhash_rol32(a, 6); a += c;
  c -= b; c ^= jhash_rol32(b, 8); b += a;
  a -= c; a ^= jhash_rol32(c, 16); c += b;
  b -= a; b ^= jhash_rol32(a, 19); a += c;
  c -= b; c ^= jhash_rol32(b, 4); b += a;
}

inline void jhash_final(u32& a, u32& b, u32& c) {
  c ^= b; c -= jhash_rol32(b, 14);
  a ^= c; a -= jhash_rol32(c, 11);
  b ^= a; b -= jhash_rol32(a, 25);
  c ^= b; c -= jhash_rol32(b, 16);
  a ^= c; a -= jhash_rol32(c, 4);
  b ^= a; b -= jhash_rol32(a, 14);
  c ^= b; c -= jhash_rol32(b, 24);
}

inline constexpr u32 JHASH_INITVAL = 0xDEADBEEF;

// The hash of length words seeded with initval.
inline u32 jhash2(const u32* k, u32 length, u32 initval) {
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + (length << 2) + initval;
  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    jhash_mix(a, b, c);
    length -= 3;
    k += 3;
  }
  switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
      a += k[0];
      jhash_final(a, b, c);
      break;
    default: break;
  }
  return c;
}

// The hash of three words seeded with initval.
inline u32 jhash_1word(u32 a, u32 initval) {
  u32 b = JHASH_INITVAL + (1u << 2) + initval, c = b;
  a += b;
  jhash_final(a, b, c);
  return c;
}

inline u32 jhash_2words(u32 a, u32 b, u32 initval) {
  a += JHASH_INITVAL + (2u << 2) + initval;
  b += JHASH_INITVAL + (2u << 2) + initval;
  u32 c = JHASH_INITVAL + (2u << 2) + initval;
  jhash_final(a, b, c);
  return c;
}

inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval) {
  a += JHASH_INITVAL + (3u << 2) + initval;
  b += JHASH_INITVAL + (3u << 2) + initval;
  c += JHASH_INITVAL + (3u << 2) + initval;
  jhash_final(a, b, c);
  return c;
}

}  // namespace zelvo
