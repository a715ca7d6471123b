// A first object cache: each cache carves whole pages of the page pool into
// objects of its size and keeps freed objects on a free list for reuse;
// pages are never given back. The free-list link sits in a word after each
// object, so that a constructed object keeps its state while free; free
// objects are poisoned in the sanitizer build, so that a use after free is
// caught.
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#ifdef ZELVO_HOSTED
#include <zelvo/kaddr.h>
#include <zelvo/seam.h>
#endif

namespace zelvo {

struct kmem_cache {
  const char* name;
  size_t size;     // object size
  size_t link;     // offset of the free-list link word
  size_t stride;   // object and link, rounded up to the alignment
  u32 flags;
  void (*ctor)(void*);
  spinlock lock;
  void* free_list;
};

namespace {

inline constexpr u32 MAX_CACHES = 32;
kmem_cache caches[MAX_CACHES];
u32 cache_count;

void*& link_of(kmem_cache* cache, void* object) { return *reinterpret_cast<void**>(static_cast<u8*>(object) + cache->link); }

void poison_free_object(kmem_cache* cache, void* object) {
#ifdef ZELVO_HOSTED
  zs_poison(to_kaddr(object), static_cast<u32>(cache->size));
#else
  (void)cache;
  (void)object;
#endif
}

void unpoison_object(kmem_cache* cache, void* object) {
#ifdef ZELVO_HOSTED
  zs_unpoison(to_kaddr(object), static_cast<u32>(cache->size));
#else
  (void)cache;
  (void)object;
#endif
}

void push_free(kmem_cache* cache, void* object) {
  link_of(cache, object) = cache->free_list;
  cache->free_list = object;
  poison_free_object(cache, object);
}

// Carves a new page into constructed objects on the free list.
bool grow(kmem_cache* cache, gfp_t flags) {
  unsigned long page = __get_free_pages(flags & ~__GFP_ZERO, 0);
  if (!page) return false;
  u8* base = reinterpret_cast<u8*>(page);
  for (size_t off = 0; off + cache->stride <= PAGE_SIZE; off += cache->stride) {
    if (cache->ctor) cache->ctor(base + off);
    push_free(cache, base + off);
  }
  return true;
}

}  // namespace

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, u32 flags, void (*ctor)(void*)) {
  if (!align) align = sizeof(void*);
  size_t link = (size + sizeof(void*) - 1) & ~(sizeof(void*) - 1);
  size_t stride = (link + sizeof(void*) + align - 1) & ~(align - 1);
  if (cache_count == MAX_CACHES || stride > PAGE_SIZE) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create(): failed to create slab `%s'\n", name);
    return nullptr;
  }
  kmem_cache* cache = &caches[cache_count++];
  *cache = kmem_cache{name, size, link, stride, flags, ctor, {}, nullptr};
  spin_lock_init(&cache->lock);
  return cache;
}

void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags) {
  spin_irqsave_guard guard(&cache->lock);
  if (!cache->free_list && !grow(cache, flags)) return nullptr;
  void* object = cache->free_list;
  unpoison_object(cache, object);
  cache->free_list = link_of(cache, object);
  if (flags & __GFP_ZERO) memset(object, 0, cache->size);
  return object;
}

void kmem_cache_free(kmem_cache* cache, void* object) {
  if (!object) return;
  spin_irqsave_guard guard(&cache->lock);
  push_free(cache, object);
}

}  // namespace zelvo
