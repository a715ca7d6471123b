// Bit reversal through a table of reversed bytes.
#include <zelvo/bitrev.h>

namespace zelvo {

namespace {

constexpr lookup_table<u8, 256> reversed_bytes() {
  lookup_table<u8, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
    t[i] = static_cast<u8>(r);
  }
  return t;
}

}  // namespace

constexpr lookup_table<u8, 256> byte_rev_table = reversed_bytes();

u16 bitrev16(u16 x) { return static_cast<u16>((byte_rev_table[x & 0xff] << 8) | byte_rev_table[x >> 8]); }

u32 bitrev32(u32 x) {
  return (static_cast<u32>(bitrev16(static_cast<u16>(x & 0xffff))) << 16) | bitrev16(static_cast<u16>(x >> 16));
}

}  // namespace zelvo
