// Memory fill: whole words in unrolled 64-byte blocks, the remaining words
// by entering the unrolled sequence part-way, bytes only at the ends.
#include <zelvo/string.h>

#include "word_access.h"

namespace zelvo {

namespace {

using namespace mem;

void fill_bytes(u8* d, u8 b, size_t n) {
  while (n--) *d++ = b;
}

// Stores `words` words (0 to 15) by jumping into a run of sixteen stores.
void fill_words(u8* d, word pattern, size_t words) {
  d += words * word_size;
  switch (words) {
    case 15: store_word(d - 60, pattern); [[fallthrough]];
    case 14: store_word(d - 56, pattern); [[fallthrough]];
    case 13: store_word(d - 52, pattern); [[fallthrough]];
    case 12: store_word(d - 48, pattern); [[fallthrough]];
    case 11: store_word(d - 44, pattern); [[fallthrough]];
    case 10: store_word(d - 40, pattern); [[fallthrough]];
    case 9: store_word(d - 36, pattern); [[fallthrough]];
    case 8: store_word(d - 32, pattern); [[fallthrough]];
    case 7: store_word(d - 28, pattern); [[fallthrough]];
    case 6: store_word(d - 24, pattern); [[fallthrough]];
    case 5: store_word(d - 20, pattern); [[fallthrough]];
    case 4: store_word(d - 16, pattern); [[fallthrough]];
    case 3: store_word(d - 12, pattern); [[fallthrough]];
    case 2: store_word(d - 8, pattern); [[fallthrough]];
    case 1: store_word(d - 4, pattern); [[fallthrough]];
    default: break;
  }
}

}  // namespace

size_t __bzero(void* dst, u32 pattern, size_t n) {
  auto* d = static_cast<u8*>(dst);
  u8 b = static_cast<u8>(pattern);
  if (n < word_size) {
    fill_bytes(d, b, n);
    return 0;
  }
  size_t head = bytes_to_boundary(d);
  fill_bytes(d, b, head);
  d += head;
  n -= head;
  for (; n >= 64; n -= 64, d += 64) {
    for (size_t i = 0; i < 64; i += word_size) store_word(d + i, pattern);
  }
  size_t words = n / word_size;
  fill_words(d, pattern, words);
  fill_bytes(d + words * word_size, b, n & word_mask);
  return 0;
}

void* memset(void* dst, int c, size_t n) {
  u32 pattern = 0;
  if (c) {
    pattern = static_cast<u8>(c);
    pattern |= pattern << 8;
    pattern |= pattern << 16;
  }
  __bzero(dst, pattern, n);
  return dst;
}

}  // namespace zelvo
