// In-place heap sort of arrays.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

using sort_cmp_func = int (*)(const void* a, const void* b);
using sort_swap_func = void (*)(void* a, void* b, int size);

// Sorts num elements of size bytes ascending; not stable. Without a swap
// function, elements of 4 bytes are swapped as words, others byte by byte.
void sort(void* base, size_t num, size_t size, sort_cmp_func cmp, sort_swap_func swap);

void u32_swap(void* a, void* b, int size);
void generic_swap(void* a, void* b, int size);

}  // namespace zelvo
