// Word accesses for the memory routines: aligned words that may alias any
// object, and unaligned loads (LWL/LWR on the board).
#pragma once

#include <zelvo/types.h>

namespace zelvo::mem {

using word = u32;
inline constexpr size_t word_size = sizeof(word);
inline constexpr uintptr_t word_mask = word_size - 1;

typedef word __attribute__((may_alias)) aliasing_word;

struct __attribute__((packed, may_alias)) unaligned_word {
  word value;
};

inline word load_word(const u8* p) { return *reinterpret_cast<const aliasing_word*>(p); }
inline void store_word(u8* p, word w) { *reinterpret_cast<aliasing_word*>(p) = w; }
inline word load_unaligned(const u8* p) { return reinterpret_cast<const unaligned_word*>(p)->value; }

inline uintptr_t misalignment(const void* p) { return reinterpret_cast<uintptr_t>(p) & word_mask; }

// Bytes from p up to the next word boundary (0 when p is aligned).
inline size_t bytes_to_boundary(const void* p) {
  return (word_size - misalignment(p)) & word_mask;
}

}  // namespace zelvo::mem
