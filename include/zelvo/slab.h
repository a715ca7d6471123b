// The general-purpose heap.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/types.h>

namespace zelvo {

// The largest request the heap serves.
inline constexpr size_t KMALLOC_MAX_SIZE = 128 * 1024;

// Memory for size bytes (zero-filled with __GFP_ZERO), or null when memory
// runs out or size exceeds KMALLOC_MAX_SIZE.
void* __kmalloc(size_t size, gfp_t flags);
inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
// Frees memory from kmalloc; null is ignored.
void kfree(const void* p);

char* kstrdup(const char* s, gfp_t flags);
// A copy of at most max bytes of s and a terminator, or null.
char* kstrndup(const char* s, size_t max, gfp_t flags);

}  // namespace zelvo
