// Searches for set and clear bits in bitmaps.
#include <zelvo/bitmap.h>

#include "bitmap_internal.h"

namespace zelvo {

using namespace bitmap_detail;

namespace {

// The lowest set bit at or after offset and below size, in the words as
// given or inverted (a search for clear bits).
u32 find_next(const u32* addr, u32 size, u32 offset, u32 invert) {
  if (offset >= size) return size;
  u32 i = offset / BITS_PER_WORD;
  u32 last = (size - 1) / BITS_PER_WORD;
  u32 word = (addr[i] ^ invert) & (~0u << (offset % BITS_PER_WORD));
  for (;;) {
    if (i == last) word &= last_word_mask(size);
    if (word) return i * BITS_PER_WORD + static_cast<u32>(__builtin_ctz(word));
    if (i == last) return size;
    word = addr[++i] ^ invert;
  }
}

}  // namespace

u32 find_next_bit(const u32* addr, u32 size, u32 offset) { return find_next(addr, size, offset, 0); }

u32 find_next_zero_bit(const u32* addr, u32 size, u32 offset) { return find_next(addr, size, offset, ~0u); }

u32 find_last_bit(const u32* addr, u32 size) {
  if (size == 0) return size;
  u32 i = (size - 1) / BITS_PER_WORD;
  u32 word = addr[i] & last_word_mask(size);
  for (;;) {
    if (word) return i * BITS_PER_WORD + 31 - static_cast<u32>(__builtin_clz(word));
    if (i == 0) return size;
    word = addr[--i];
  }
}

}  // namespace zelvo
