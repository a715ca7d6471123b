// Flexible arrays: a fixed number of fixed-size elements stored without
// asking for more than one page at a time. Small arrays live in the one-page
// base record; larger ones in one-page parts, allocated on first write (or
// in advance) and released again once all their elements are cleared.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/types.h>

namespace zelvo {

// Storage never written or cleared holds this byte (zeros with __GFP_ZERO).
inline constexpr u8 FLEX_ARRAY_FREE = 0x6c;

inline constexpr int FLEX_ARRAY_BASE_BYTES_LEFT = PAGE_SIZE - 16;
inline constexpr int FLEX_ARRAY_NR_BASE_PTRS = FLEX_ARRAY_BASE_BYTES_LEFT / 4;

// Exactly one page. Parts are kept as their 32-bit kernel addresses, so the
// base holds 1020 of them on every build.
struct flex_array {
  s32 element_size;
  s32 total_nr_elements;
  s32 elems_per_part;
  u32 reciprocal_elems;  // elements per part, for division by multiplication
  union {
    u32 parts[FLEX_ARRAY_NR_BASE_PTRS];
    u8 elements[FLEX_ARRAY_BASE_BYTES_LEFT];  // when they all fit in the base
  };
};
static_assert(sizeof(flex_array) == PAGE_SIZE);

flex_array* flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
void flex_array_free(flex_array* fa);
void flex_array_free_parts(flex_array* fa);
int flex_array_put(flex_array* fa, unsigned int element_nr, const void* src, gfp_t flags);
void* flex_array_get(flex_array* fa, unsigned int element_nr);
void* flex_array_get_ptr(flex_array* fa, unsigned int element_nr);
int flex_array_clear(flex_array* fa, unsigned int element_nr);
int flex_array_prealloc(flex_array* fa, unsigned int start, unsigned int nr_elements, gfp_t flags);
int flex_array_shrink(flex_array* fa);

}  // namespace zelvo
