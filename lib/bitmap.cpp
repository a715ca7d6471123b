// Whole-bitmap logic, shifts, runs and aligned regions.
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>

#include "bitmap_internal.h"

namespace zelvo {

using namespace bitmap_detail;

int __bitmap_empty(const u32* bitmap, int nbits) {
  int whole = nbits / BITS_PER_WORD;
  for (int k = 0; k < whole; ++k)
    if (bitmap[k]) return 0;
  if (nbits % BITS_PER_WORD && (bitmap[whole] & last_word_mask(nbits))) return 0;
  return 1;
}

int __bitmap_full(const u32* bitmap, int nbits) {
  int whole = nbits / BITS_PER_WORD;
  for (int k = 0; k < whole; ++k)
    if (~bitmap[k]) return 0;
  if (nbits % BITS_PER_WORD && (~bitmap[whole] & last_word_mask(nbits))) return 0;
  return 1;
}

int __bitmap_equal(const u32* a, const u32* b, int nbits) {
  int whole = nbits / BITS_PER_WORD;
  for (int k = 0; k < whole; ++k)
    if (a[k] != b[k]) return 0;
  if (nbits % BITS_PER_WORD && ((a[whole] ^ b[whole]) & last_word_mask(nbits))) return 0;
  return 1;
}

void __bitmap_complement(u32* dst, const u32* src, int nbits) {
  int words = BITS_TO_LONGS(nbits);
  for (int k = 0; k < words; ++k) dst[k] = ~src[k];
  if (nbits % BITS_PER_WORD) dst[words - 1] &= last_word_mask(nbits);
}

// Result bit i is source bit i + shift. Walks upward: dst may equal src.
void __bitmap_shift_right(u32* dst, const u32* src, int shift, int nbits) {
  int lim = BITS_TO_LONGS(nbits);
  int off = shift / BITS_PER_WORD, rem = shift % BITS_PER_WORD;
  u32 tail = last_word_mask(nbits);
  auto source = [&](int k) { return k == lim - 1 ? src[k] & tail : src[k]; };
  for (int k = 0; off + k < lim; ++k) {
    u32 upper = 0;
    if (rem && off + k + 1 < lim) upper = source(off + k + 1) << (BITS_PER_WORD - rem);
    u32 lower = source(off + k) >> rem;
    dst[k] = lower | upper;
    if (k == lim - 1) dst[k] &= tail;
  }
  for (int k = off < lim ? lim - off : 0; k < lim; ++k) dst[k] = 0;
}

// Result bit i is source bit i - shift. Walks downward: dst may equal src.
void __bitmap_shift_left(u32* dst, const u32* src, int shift, int nbits) {
  int lim = BITS_TO_LONGS(nbits);
  int off = shift / BITS_PER_WORD, rem = shift % BITS_PER_WORD;
  u32 tail = last_word_mask(nbits);
  auto source = [&](int k) { return k == lim - 1 ? src[k] & tail : src[k]; };
  for (int k = lim - off - 1; k >= 0; --k) {
    u32 lower = 0;
    if (rem && k >= 1) lower = source(k - 1) >> (BITS_PER_WORD - rem);
    u32 upper = source(k) << rem;
    dst[k + off] = lower | upper;
    if (k + off == lim - 1) dst[k + off] &= tail;
  }
  for (int k = 0; k < off && k < lim; ++k) dst[k] = 0;
}

int __bitmap_and(u32* dst, const u32* a, const u32* b, int nbits) {
  u32 any = 0;
  for (int k = 0; k < BITS_TO_LONGS(nbits); ++k) any |= (dst[k] = a[k] & b[k]);
  return any != 0;
}

void __bitmap_or(u32* dst, const u32* a, const u32* b, int nbits) {
  for (int k = 0; k < BITS_TO_LONGS(nbits); ++k) dst[k] = a[k] | b[k];
}

void __bitmap_xor(u32* dst, const u32* a, const u32* b, int nbits) {
  for (int k = 0; k < BITS_TO_LONGS(nbits); ++k) dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(u32* dst, const u32* a, const u32* b, int nbits) {
  u32 any = 0;
  for (int k = 0; k < BITS_TO_LONGS(nbits); ++k) any |= (dst[k] = a[k] & ~b[k]);
  return any != 0;
}

int __bitmap_intersects(const u32* a, const u32* b, int nbits) {
  int whole = nbits / BITS_PER_WORD;
  for (int k = 0; k < whole; ++k)
    if (a[k] & b[k]) return 1;
  if (nbits % BITS_PER_WORD && (a[whole] & b[whole] & last_word_mask(nbits))) return 1;
  return 0;
}

int __bitmap_subset(const u32* a, const u32* b, int nbits) {
  int whole = nbits / BITS_PER_WORD;
  for (int k = 0; k < whole; ++k)
    if (a[k] & ~b[k]) return 0;
  if (nbits % BITS_PER_WORD && (a[whole] & ~b[whole] & last_word_mask(nbits))) return 0;
  return 1;
}

int __bitmap_weight(const u32* bitmap, int nbits) {
  int whole = nbits / BITS_PER_WORD;
  int w = 0;
  for (int k = 0; k < whole; ++k) w += static_cast<int>(__sw_hweight32(bitmap[k]));
  if (nbits % BITS_PER_WORD) w += static_cast<int>(__sw_hweight32(bitmap[whole] & last_word_mask(nbits)));
  return w;
}

namespace {

// Applies op to each word touched by bits [start, start + count) with the
// mask of those bits in it.
template <typename Op> void for_each_word_of_range(u32* map, int start, int count, Op op) {
  if (count <= 0) return;
  u32* p = map + word_of(start);
  u32 end = static_cast<u32>(start) + static_cast<u32>(count);
  u32 mask = ~0u << (static_cast<u32>(start) % BITS_PER_WORD);
  int left = count + static_cast<int>(static_cast<u32>(start) % BITS_PER_WORD);
  while (left > BITS_PER_WORD) {
    op(*p++, mask);
    mask = ~0u;
    left -= BITS_PER_WORD;
  }
  op(*p, mask & last_word_mask(end));
}

}  // namespace

void bitmap_set(u32* map, int start, int count) {
  for_each_word_of_range(map, start, count, [](u32& w, u32 m) { w |= m; });
}

void bitmap_clear(u32* map, int start, int count) {
  for_each_word_of_range(map, start, count, [](u32& w, u32 m) { w &= ~m; });
}

u32 bitmap_find_next_zero_area(const u32* map, u32 size, u32 start, u32 count, u32 align_mask) {
  for (;;) {
    u32 index = find_next_zero_bit(map, size, start);
    index = (index + align_mask) & ~align_mask;
    u32 end = index + count;
    if (end > size) return end;
    u32 i = find_next_bit(map, end, index);
    if (i >= end) return index;
    start = i + 1;
  }
}

namespace {

enum class region_op { is_free, allocate, release };

// One operation on the 2^order bits at pos: a region of up to 32 bits lies
// in one word, a larger one covers whole words.
bool region(u32* map, int pos, int order, region_op op) {
  int nbits_reg = 1 << order;
  int index = pos / BITS_PER_WORD;
  int offset = pos - index * BITS_PER_WORD;
  int nwords = BITS_TO_LONGS(nbits_reg);
  int ones = nbits_reg < BITS_PER_WORD ? nbits_reg : BITS_PER_WORD;
  u32 mask = 1u << (ones - 1);
  mask += mask - 1;  // `ones` low bits, without a 32-bit shift
  mask <<= offset;
  for (int i = 0; i < nwords; ++i) {
    u32& w = map[index + i];
    if (op == region_op::is_free && (w & mask)) return false;
    if (op == region_op::allocate) w |= mask;
    if (op == region_op::release) w &= ~mask;
  }
  return true;
}

}  // namespace

int bitmap_find_free_region(u32* bitmap, int nbits, int order) {
  for (int pos = 0; pos + (1 << order) <= nbits; pos += 1 << order) {
    if (!region(bitmap, pos, order, region_op::is_free)) continue;
    region(bitmap, pos, order, region_op::allocate);
    return pos;
  }
  return -ENOMEM;
}

int bitmap_allocate_region(u32* bitmap, int pos, int order) {
  if (!region(bitmap, pos, order, region_op::is_free)) return -EBUSY;
  region(bitmap, pos, order, region_op::allocate);
  return 0;
}

void bitmap_release_region(u32* bitmap, int pos, int order) { region(bitmap, pos, order, region_op::release); }

void bitmap_copy_le(void* dst, const u32* src, int nbits) {
  u8* d = static_cast<u8*>(dst);
  for (int k = 0; k < nbits / BITS_PER_WORD; ++k)
    for (int b = 0; b < 4; ++b) *d++ = static_cast<u8>(src[k] >> (8 * b));
}

}  // namespace zelvo
