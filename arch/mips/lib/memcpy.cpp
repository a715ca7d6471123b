// Memory copy and move. Whole words wherever the alignment allows, with the
// main loop unrolled to 32-byte blocks; ends of fewer than four bytes are
// copied one at a time.
#include <zelvo/string.h>

#include "word_access.h"

namespace zelvo {

namespace {

using namespace mem;

void copy_bytes(u8* d, const u8* s, size_t n) {
  while (n--) *d++ = *s++;
}

// Source and destination both word-aligned.
void copy_aligned(u8* d, const u8* s, size_t n) {
  while (n >= 32) {
    n -= 32;
    word w0 = load_word(s), w1 = load_word(s + 4), w2 = load_word(s + 8), w3 = load_word(s + 12);
    word w4 = load_word(s + 16), w5 = load_word(s + 20), w6 = load_word(s + 24), w7 = load_word(s + 28);
    store_word(d, w0);
    store_word(d + 4, w1);
    store_word(d + 8, w2);
    store_word(d + 12, w3);
    store_word(d + 16, w4);
    store_word(d + 20, w5);
    store_word(d + 24, w6);
    store_word(d + 28, w7);
    d += 32;
    s += 32;
  }
  if (n >= 16) {
    n -= 16;
    word w0 = load_word(s), w1 = load_word(s + 4), w2 = load_word(s + 8), w3 = load_word(s + 12);
    store_word(d, w0);
    store_word(d + 4, w1);
    store_word(d + 8, w2);
    store_word(d + 12, w3);
    d += 16;
    s += 16;
  }
  for (; n >= word_size; n -= word_size, d += word_size, s += word_size) store_word(d, load_word(s));
  copy_bytes(d, s, n);
}

// Destination word-aligned, source not: each word is assembled by an
// unaligned load and stored aligned.
void copy_unaligned_source(u8* d, const u8* s, size_t n) {
  while (n >= 16) {
    n -= 16;
    word w0 = load_unaligned(s), w1 = load_unaligned(s + 4);
    word w2 = load_unaligned(s + 8), w3 = load_unaligned(s + 12);
    store_word(d, w0);
    store_word(d + 4, w1);
    store_word(d + 8, w2);
    store_word(d + 12, w3);
    d += 16;
    s += 16;
  }
  for (; n >= word_size; n -= word_size, d += word_size, s += word_size) store_word(d, load_unaligned(s));
  copy_bytes(d, s, n);
}

}  // namespace

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<u8*>(dst);
  auto* s = static_cast<const u8*>(src);
  if (n < word_size) {
    copy_bytes(d, s, n);
    return dst;
  }
  size_t head = bytes_to_boundary(d);
  copy_bytes(d, s, head);
  d += head;
  s += head;
  n -= head;
  if (misalignment(s)) copy_unaligned_source(d, s, n);
  else copy_aligned(d, s, n);
  return dst;
}

namespace {

// From the top down, for a destination above an overlapping source: each
// word is loaded before the store that may overwrite part of it, and what
// a store overwrites lies above, already copied.
void move_down_from_the_top(u8* d, const u8* s, size_t n) {
  d += n;
  s += n;
  for (; n && misalignment(d); --n) *--d = *--s;
  if (misalignment(s)) {
    for (; n >= word_size; n -= word_size) {
      d -= word_size;
      s -= word_size;
      store_word(d, load_unaligned(s));
    }
  } else {
    for (; n >= word_size; n -= word_size) {
      d -= word_size;
      s -= word_size;
      store_word(d, load_word(s));
    }
  }
  while (n--) *--d = *--s;
}

}  // namespace

void __rmemcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<u8*>(dst);
  auto* s = static_cast<const u8*>(src);
  if (s < d) {
    move_down_from_the_top(d, s, n);
  } else {
    copy_bytes(d, s, n);
  }
}

// A destination below an overlapping source is copied upwards by memcpy,
// which reads every source word before it stores over it; one above is
// copied from the top down.
void* memmove(void* dst, const void* src, size_t n) {
  uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  uintptr_t s = reinterpret_cast<uintptr_t>(src);
  if (s + n <= d || d <= s) return d == s ? dst : memcpy(dst, src, n);
  move_down_from_the_top(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  return dst;
}

}  // namespace zelvo
