// Object caches and the general-purpose heap (kmalloc).
#pragma once

#include <zelvo/config.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

// Cache creation flags.
inline constexpr u32 SLAB_HWCACHE_ALIGN = 0x2000;
inline constexpr u32 SLAB_CACHE_DMA = 0x4000;
inline constexpr u32 SLAB_RECLAIM_ACCOUNT = 0x20000;
inline constexpr u32 SLAB_PANIC = 0x40000;
inline constexpr u32 SLAB_DESTROY_BY_RCU = 0x80000;
inline constexpr u32 SLAB_MEM_SPREAD = 0x100000;
inline constexpr u32 SLAB_NOLEAKTRACE = 0x800000;
inline constexpr u32 CREATE_MASK = 0x9E6000;
inline constexpr u32 CFLGS_OFF_SLAB = 0x80000000;

// The largest request the heap serves.
inline constexpr size_t KMALLOC_MAX_SIZE = 4u << 20;
inline constexpr int KMALLOC_CLASSES = 20;

// What a request of 0 bytes gets: never dereferenced, accepted by kfree.
inline void* const ZERO_SIZE_PTR = reinterpret_cast<void*>(16);
inline bool ZERO_OR_NULL_PTR(const void* p) { return reinterpret_cast<uintptr_t>(p) <= 16; }

// A CPU's (or the node's shared) stack of free objects.
struct arraycache {
  u32 avail;
  u32 limit;
  u32 batchcount;
  u32 touched;
  spinlock lock;
  void* entry[];
};

// A cache's slabs on its one memory node.
struct kmem_list3 {
  list_head slabs_partial;
  list_head slabs_full;
  list_head slabs_free;
  u32 free_objects;
  u32 free_limit;
  u32 colour_next;
  spinlock list_lock;
  arraycache* shared;
  void* alien;
  u32 next_reap;
  s32 free_touched;
};

struct kmem_cache {
  u32 batchcount;
  u32 limit;
  u32 shared;
  u32 buffer_size;
  u32 reciprocal_buffer_size;
  u32 flags;
  u32 objs_per_slab;
  u32 gfp_order;
  gfp_t alloc_gfp;
  u32 colour;
  u32 colour_off;
  kmem_cache* mgmt_cache;
  u32 mgmt_size;
  void (*ctor)(void* obj);
  const char* name;
  list_head list;
  s32 refcount;
  s32 object_size;
  s32 align;
  kmem_list3** node_lists;
  arraycache* cpu_arrays[NR_CPUS + 1];
};

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, u32 flags, void (*ctor)(void*));
void kmem_cache_destroy(kmem_cache* cachep);
void* kmem_cache_alloc(kmem_cache* cachep, gfp_t flags);
inline void* kmem_cache_zalloc(kmem_cache* cachep, gfp_t flags) { return kmem_cache_alloc(cachep, flags | __GFP_ZERO); }
void kmem_cache_free(kmem_cache* cachep, void* objp);
int kmem_cache_shrink(kmem_cache* cachep);
u32 calculate_alignment(u32 flags, u32 align, u32 size);

struct cache_sizes {
  size_t cs_size;
  kmem_cache* cs_cachep;
};
extern cache_sizes malloc_sizes[KMALLOC_CLASSES + 1];

// Memory for size bytes (zero-filled with __GFP_ZERO), ZERO_SIZE_PTR for 0
// bytes, or null when memory runs out or size exceeds KMALLOC_MAX_SIZE.
void* __kmalloc(size_t size, gfp_t flags);
inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
inline void* kcalloc(size_t n, size_t size, gfp_t flags) {
  if (size && n > ~size_t{0} / size) return nullptr;
  return __kmalloc(n * size, flags | __GFP_ZERO);
}
// Frees memory from kmalloc; null and ZERO_SIZE_PTR are ignored.
void kfree(const void* p);
void kzfree(const void* p);
size_t ksize(const void* p);
void* __krealloc(const void* p, size_t new_size, gfp_t flags);
void* krealloc(const void* p, size_t new_size, gfp_t flags);

char* kstrdup(const char* s, gfp_t flags);
// A copy of at most max bytes of s and a terminator, or null.
char* kstrndup(const char* s, size_t max, gfp_t flags);
void* kmemdup(const void* src, size_t len, gfp_t flags);

// True once the heap can serve requests; earlier start-up code uses the
// boot-time allocator.
bool slab_is_available();

// Start-up: the first caches and the kmalloc classes, then the tuned
// per-CPU arrays once interrupts are on.
void kmem_cache_init();
void kmem_cache_init_late();

// The text of /proc/slabinfo into buf (at most size bytes); its length.
int slabinfo_show(char* buf, int size);
// Retunes one cache from the user's text "name limit batchcount shared";
// the bytes written or -errno.
ssize_t slabinfo_write(u32 buffer, size_t count);


}  // namespace zelvo
