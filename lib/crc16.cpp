// The 16-bit CRCs, one table look-up per byte.
#include <zelvo/crc16.h>

namespace zelvo {

namespace {

constexpr lookup_table<u16, 256> reflected16(u16 poly) {
  lookup_table<u16, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    t[i] = static_cast<u16>(c);
  }
  return t;
}

constexpr lookup_table<u16, 256> normal16(u16 poly) {
  lookup_table<u16, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i << 8;
    for (int b = 0; b < 8; ++b) c = ((c << 1) ^ ((c & 0x8000) ? poly : 0)) & 0xffff;
    t[i] = static_cast<u16>(c);
  }
  return t;
}

}  // namespace

constexpr lookup_table<u16, 256> crc16_table = reflected16(0xA001);
constexpr lookup_table<u16, 256> crc_ccitt_table = reflected16(0x8408);
constexpr lookup_table<u16, 256> crc_itu_t_table = normal16(0x1021);

u16 crc16(u16 crc, const void* p, size_t len) {
  const u8* b = static_cast<const u8*>(p);
  while (len--) crc = static_cast<u16>((crc >> 8) ^ crc16_table[(crc ^ *b++) & 0xff]);
  return crc;
}

u16 crc_ccitt(u16 crc, const void* p, size_t len) {
  const u8* b = static_cast<const u8*>(p);
  while (len--) crc = static_cast<u16>((crc >> 8) ^ crc_ccitt_table[(crc ^ *b++) & 0xff]);
  return crc;
}

u16 crc_itu_t(u16 crc, const void* p, size_t len) {
  const u8* b = static_cast<const u8*>(p);
  while (len--) crc = static_cast<u16>((crc << 8) ^ crc_itu_t_table[((crc >> 8) ^ *b++) & 0xff]);
  return crc;
}

}  // namespace zelvo
