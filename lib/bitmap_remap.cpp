// Remapping of bitmap positions from one set of bits onto another.
#include <zelvo/bitmap.h>

#include "bitmap_internal.h"

namespace zelvo {

using namespace bitmap_detail;

namespace {

// The number of set bits below pos when bit pos is set; else -1.
int bitmap_pos_to_ord(const u32* map, int pos, int bits) {
  if (pos < 0 || pos >= bits || !bit_is_set(pos, map)) return -1;
  return __bitmap_weight(map, pos);
}

// The position of the set bit with ordinal ord (0 = lowest); 0 when ord is
// outside 0..bits-1 or there are not that many set bits.
int bitmap_ord_to_pos(const u32* map, int ord, int bits) {
  if (ord < 0 || ord >= bits) return 0;
  u32 n = static_cast<u32>(bits);
  u32 pos = find_next_bit(map, n, 0);
  while (pos < n && ord-- > 0) pos = find_next_bit(map, n, pos + 1);
  return pos < n ? static_cast<int>(pos) : 0;
}

template <typename Fn> void for_each_set_bit(const u32* map, int bits, Fn fn) {
  u32 n = bits > 0 ? static_cast<u32>(bits) : 0;
  for (u32 b = find_next_bit(map, n, 0); b < n; b = find_next_bit(map, n, b + 1)) fn(static_cast<int>(b));
}

}  // namespace

void bitmap_remap(u32* dst, const u32* src, const u32* old, const u32* nw, int bits) {
  if (dst == src) return;
  bitmap_zero(dst, bits);
  int w = __bitmap_weight(nw, bits);
  for_each_set_bit(src, bits, [&](int oldbit) {
    int k = bitmap_pos_to_ord(old, oldbit, bits);
    set_bit_atomic(k < 0 || w == 0 ? oldbit : bitmap_ord_to_pos(nw, k % w, bits), dst);
  });
}

int bitmap_bitremap(int oldbit, const u32* old, const u32* nw, int bits) {
  int w = __bitmap_weight(nw, bits);
  int k = bitmap_pos_to_ord(old, oldbit, bits);
  return k < 0 || w == 0 ? oldbit : bitmap_ord_to_pos(nw, k % w, bits);
}

void bitmap_onto(u32* dst, const u32* orig, const u32* relmap, int bits) {
  if (dst == orig) return;
  bitmap_zero(dst, bits);
  int k = 0;
  for_each_set_bit(relmap, bits, [&](int m) {
    if (bit_is_set(k, orig)) set_bit_atomic(m, dst);
    ++k;
  });
}

void bitmap_fold(u32* dst, const u32* orig, int sz, int bits) {
  if (dst == orig) return;
  bitmap_zero(dst, bits);
  if (sz <= 0) return;  // nothing to fold onto
  for_each_set_bit(orig, bits, [&](int oldbit) { set_bit_atomic(oldbit % sz, dst); });
}

}  // namespace zelvo
