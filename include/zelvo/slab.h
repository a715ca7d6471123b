// The general-purpose kernel allocator and the string copies built on it.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/types.h>

namespace zelvo {

// Memory from the smallest fitting size class (zeroed with __GFP_ZERO), or
// null when memory runs out or the size exceeds the largest class.
void* __kmalloc(size_t size, gfp_t flags);
inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }

// Frees an object of __kmalloc; null is ignored.
void kfree(const void* p);

char* kstrdup(const char* s, gfp_t flags);
// A copy of at most max bytes of s and a terminator, or null.
char* kstrndup(const char* s, size_t max, gfp_t flags);

}  // namespace zelvo
