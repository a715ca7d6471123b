// Helpers shared by the bitmap sources.
#pragma once

#include <zelvo/bitmap.h>

namespace zelvo::bitmap_detail {

inline u32 word_of(int nr) { return static_cast<u32>(nr) / BITS_PER_WORD; }
inline u32 mask_of(int nr) { return 1u << (static_cast<u32>(nr) % BITS_PER_WORD); }

// The valid bits of the last word of an nbits-long bitmap.
inline u32 last_word_mask(u32 nbits) { return nbits % BITS_PER_WORD ? (1u << (nbits % BITS_PER_WORD)) - 1 : ~0u; }

inline bool bit_is_set(int nr, const u32* map) { return (map[word_of(nr)] & mask_of(nr)) != 0; }

// Sets a bit with one atomic read-modify-write of its word (load-linked and
// store-conditional on the board), so that concurrent setters of other bits
// of the same word are not lost.
inline void set_bit_atomic(int nr, u32* map) { __atomic_fetch_or(&map[word_of(nr)], mask_of(nr), __ATOMIC_RELAXED); }

inline void bitmap_zero(u32* map, int nbits) {
  for (int i = 0; i < BITS_TO_LONGS(nbits); ++i) map[i] = 0;
}

}  // namespace zelvo::bitmap_detail
