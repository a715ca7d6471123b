// The 32-bit CRCs: slice-by-8 over aligned words, one byte at a time at the
// unaligned head and the tail.
#include <zelvo/crc32.h>

namespace zelvo {

namespace {

// T0 of a reflected CRC: each byte shifted out least significant bit first.
constexpr crc32_slice_tables reflected_tables(u32 poly) {
  crc32_slice_tables t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (u32 i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

// The tables of a non-reflected CRC, each word stored byte-swapped so that
// the reflected engine can run over them on a byte-swapped register.
constexpr crc32_slice_tables swapped_normal_tables(u32 poly) {
  crc32_slice_tables t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (u32 i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  for (int k = 0; k < 8; ++k)
    for (u32 i = 0; i < 256; ++i) t[k][i] = __builtin_bswap32(t[k][i]);
  return t;
}

inline u32 load_le32(const u8* p) {
  u32 w;
  __builtin_memcpy(&w, p, 4);  // both builds are little-endian
  return w;
}

inline u32 byte_step(const crc32_slice_tables& t, u32 crc, u8 byte) { return t[0][(crc ^ byte) & 0xff] ^ (crc >> 8); }

// The reflected engine shared by all three variants.
u32 crc32_body(u32 crc, const u8* p, size_t len, const crc32_slice_tables& t) {
  while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
    crc = byte_step(t, crc, *p++);
    --len;
  }
  for (; len >= 8; len -= 8, p += 8) {
    // The second word's look-ups do not depend on the register: combined
    // on their own, they stay off the loop's critical path.
    u32 w1 = load_le32(p + 4);
    u32 from_w1 = (t[3][w1 & 0xff] ^ t[2][(w1 >> 8) & 0xff]) ^ (t[1][(w1 >> 16) & 0xff] ^ t[0][w1 >> 24]);
    u32 q = crc ^ load_le32(p);
    u32 from_q = (t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff]) ^ (t[5][(q >> 16) & 0xff] ^ t[4][q >> 24]);
    crc = from_q ^ from_w1;
  }
  while (len--) crc = byte_step(t, crc, *p++);
  return crc;
}

}  // namespace

constexpr crc32_slice_tables crc32table_le = reflected_tables(0xEDB88320u);
constexpr crc32_slice_tables crc32ctable_le = reflected_tables(0x82F63B78u);
constexpr crc32_slice_tables crc32table_be = swapped_normal_tables(0x04C11DB7u);

u32 crc32_le(u32 crc, const void* p, size_t len) {
  return crc32_body(crc, static_cast<const u8*>(p), len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const void* p, size_t len) {
  return crc32_body(crc, static_cast<const u8*>(p), len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void* p, size_t len) {
  crc = __builtin_bswap32(crc);
  crc = crc32_body(crc, static_cast<const u8*>(p), len, crc32table_be);
  return __builtin_bswap32(crc);
}

}  // namespace zelvo
