// Binary search of a sorted array.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// An element that compares equal to key, or null. cmp gets the key first.
void* bsearch(const void* key, const void* base, size_t num, size_t size,
              int (*cmp)(const void* key, const void* element));

}  // namespace zelvo
