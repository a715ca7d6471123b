// Bitmaps: arrays of 32-bit words, bit i in word i / 32 at bit i % 32. The
// number of bits is passed with every call; the bits of the last word at and
// above it are the tail. The tests, the weight and the printers look only at
// the first n bits; complement and the shifts clear the tail of their result;
// and, or, xor and andnot process every word whole, tail included.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int BITS_PER_WORD = 32;
inline constexpr int BITS_TO_LONGS(int nbits) { return (nbits + BITS_PER_WORD - 1) / BITS_PER_WORD; }

int __bitmap_empty(const u32* bitmap, int nbits);
int __bitmap_full(const u32* bitmap, int nbits);
int __bitmap_equal(const u32* a, const u32* b, int nbits);
void __bitmap_complement(u32* dst, const u32* src, int nbits);
void __bitmap_shift_right(u32* dst, const u32* src, int shift, int nbits);
void __bitmap_shift_left(u32* dst, const u32* src, int shift, int nbits);
int __bitmap_and(u32* dst, const u32* a, const u32* b, int nbits);
void __bitmap_or(u32* dst, const u32* a, const u32* b, int nbits);
void __bitmap_xor(u32* dst, const u32* a, const u32* b, int nbits);
int __bitmap_andnot(u32* dst, const u32* a, const u32* b, int nbits);
int __bitmap_intersects(const u32* a, const u32* b, int nbits);
int __bitmap_subset(const u32* a, const u32* b, int nbits);
int __bitmap_weight(const u32* bitmap, int nbits);

void bitmap_set(u32* map, int start, int count);
void bitmap_clear(u32* map, int start, int count);
// Start of the first run of count clear bits at or after start whose start
// is aligned by align_mask; a value above size when there is no room.
u32 bitmap_find_next_zero_area(const u32* map, u32 size, u32 start, u32 count, u32 align_mask);

// Aligned regions of 2^order bits.
int bitmap_find_free_region(u32* bitmap, int nbits, int order);
int bitmap_allocate_region(u32* bitmap, int pos, int order);
void bitmap_release_region(u32* bitmap, int pos, int order);

// The whole words of nbits as little-endian bytes (a partial last word is not copied).
void bitmap_copy_le(void* dst, const u32* src, int nbits);

// Text forms: hexadecimal words ("1f,ffffffff") and lists of ranges ("0-3,7").
// The printers return the characters stored; the parsers 0 or a negative error.
int bitmap_scnprintf(char* buf, unsigned int buflen, const u32* maskp, int nmaskbits);
int __bitmap_parse(const char* buf, unsigned int buflen, u32* maskp, int nmaskbits);
int bitmap_scnlistprintf(char* buf, unsigned int buflen, const u32* maskp, int nmaskbits);
int bitmap_parselist(const char* buf, u32* maskp, int nmaskbits);

// Remapping of positions from one set of bits onto another.
void bitmap_remap(u32* dst, const u32* src, const u32* old, const u32* nw, int bits);
int bitmap_bitremap(int oldbit, const u32* old, const u32* nw, int bits);
void bitmap_onto(u32* dst, const u32* orig, const u32* relmap, int bits);
void bitmap_fold(u32* dst, const u32* orig, int sz, int bits);

// Single bits, not atomic: the caller's lock serialises changes.
inline void __set_bit(u32 nr, u32* addr) { addr[nr / 32] |= 1u << (nr % 32); }
inline void __clear_bit(u32 nr, u32* addr) { addr[nr / 32] &= ~(1u << (nr % 32)); }
// One load of the word: the bit may be changed at the same time by the
// atomic bit operations of another CPU (a plain lw on the board).
inline bool test_bit(u32 nr, const u32* addr) {
  return (__atomic_load_n(&addr[nr / 32], __ATOMIC_RELAXED) >> (nr % 32)) & 1;
}

// Searches: size when there is no such bit or offset is at or above size.
u32 find_next_bit(const u32* addr, u32 size, u32 offset);
u32 find_next_zero_bit(const u32* addr, u32 size, u32 offset);
u32 find_last_bit(const u32* addr, u32 size);

// Population counts.
size_t memweight(const void* ptr, size_t bytes);
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

}  // namespace zelvo
