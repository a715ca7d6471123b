// Memory pools: a reserve of preallocated elements in front of an ordinary
// allocator, so that callers on the reclaim or I/O path can make progress.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

using mempool_alloc_t = void* (*)(gfp_t gfp_mask, void* pool_data);
using mempool_free_t = void (*)(void* element, void* pool_data);

struct mempool_t {
  spinlock lock;
  s32 min_nr;
  s32 curr_nr;
  void** elements;
  void* pool_data;
  mempool_alloc_t alloc;
  mempool_free_t free;
  waitqueue_head wait;  // callers waiting for an element
};

mempool_t* mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data,
                               gfp_t gfp_mask, int node_id);
mempool_t* mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void* pool_data);
void mempool_destroy(mempool_t* pool);
int mempool_resize(mempool_t* pool, int new_min_nr, gfp_t gfp_mask);
void* mempool_alloc(mempool_t* pool, gfp_t gfp_mask);
void mempool_free(void* element, mempool_t* pool);

// Ready-made callback pairs: pool data is a kmem_cache, an element size
// (as a pointer-sized number), or a page order.
void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
void* mempool_kmalloc(gfp_t gfp_mask, void* pool_data);
void mempool_kfree(void* element, void* pool_data);
void* mempool_alloc_pages(gfp_t gfp_mask, void* pool_data);
void mempool_free_pages(void* element, void* pool_data);

}  // namespace zelvo
