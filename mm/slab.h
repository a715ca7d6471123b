// What the object allocator's files share.
#pragma once

#include <zelvo/slab.h>

namespace zelvo {

enum slab_state_t : int { DOWN = 0, PARTIAL = 1, PARTIAL_ARRAYCACHE = 2, PARTIAL_NODE = 3, UP = 4, FULL = 5 };
extern slab_state_t slab_state;
extern list_head slab_caches;
extern kmem_cache* kmem_cache_cache;  // the cache "kmem_cache"
extern int slab_early_init;
extern u32 slab_max_order;
extern bool slab_max_order_set;

int __kmem_cache_create(kmem_cache* cachep, u32 flags);
int __kmem_cache_shutdown(kmem_cache* cachep);
void create_boot_cache(kmem_cache* s, const char* name, size_t size, u32 flags);
kmem_cache* create_kmalloc_cache(const char* name, size_t size, u32 flags);
kmem_cache* kmalloc_class(size_t size);
int __do_tune_cpucache(kmem_cache* cachep, u32 limit, u32 batchcount, u32 shared, gfp_t gfp);
void get_slabinfo_counts(kmem_cache* cachep, unsigned long* active_objs, unsigned long* num_objs,
                         unsigned long* active_slabs, unsigned long* num_slabs, unsigned long* shared_avail);

void cache_reap();
// Starts the periodic reaper of cpu once the system workqueue exists.
void start_cpu_timer(int cpu);
bool slab_cpu_up_prepare(int cpu);
void slab_cpu_up_canceled(int cpu);

inline kmem_cache* cache_of_list(list_head* l) {
  return reinterpret_cast<kmem_cache*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(kmem_cache, list));
}
#define for_each_slab_cache(c)                                                          \
  for (::zelvo::kmem_cache* c = ::zelvo::cache_of_list(::zelvo::slab_caches.next); \
       &c->list != &::zelvo::slab_caches; c = ::zelvo::cache_of_list(c->list.next))

}  // namespace zelvo
