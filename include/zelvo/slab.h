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

// Caches of objects of one size.
inline constexpr u32 SLAB_RECLAIM_ACCOUNT = 0x20000;  // objects counted as reclaimable
inline constexpr u32 SLAB_PANIC = 0x40000;            // failure to create stops the system

struct kmem_cache;

// A cache of objects of size bytes, aligned to align (0: pointer size); ctor
// runs once on each new object. Null on failure, unless SLAB_PANIC.
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, u32 flags, void (*ctor)(void*));
// An object of the cache (zero-filled with __GFP_ZERO), or null.
void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags);
inline void* kmem_cache_zalloc(kmem_cache* cache, gfp_t flags) { return kmem_cache_alloc(cache, flags | __GFP_ZERO); }
void kmem_cache_free(kmem_cache* cache, void* object);

}  // namespace zelvo
