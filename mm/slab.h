// What the object allocator's files share.
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/slab.h>

namespace zelvo {

enum slab_state_t : int { DOWN = 0, PARTIAL = 1, PARTIAL_ARRAYCACHE = 2, PARTIAL_NODE = 3, UP = 4, FULL = 5 };
extern slab_state_t slab_state;
// Over slab_caches, cache creation and destruction, tuning, reaping and CPU
// bring-up; taken before any list_lock.
extern mutex slab_mutex;
// Some slab came from the emergency reserve.
extern bool pfmemalloc_active;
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
struct slabinfo {
  unsigned long active_objs, num_objs, active_slabs, num_slabs, shared_avail;
};
void get_slabinfo(kmem_cache* cachep, slabinfo* sinfo);

void cache_reap();
// Starts the periodic reaper of cpu once the system workqueue exists.
void start_cpu_timer(int cpu);
// A CPU coming up gets its arrays (false when memory ran out); one that
// did not come up gives them back. Both take slab_mutex.
bool cpuup_prepare(int cpu);
void cpuup_canceled(int cpu);

inline kmem_cache* cache_of_list(list_head* l) {
  return reinterpret_cast<kmem_cache*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(kmem_cache, list));
}
#define for_each_slab_cache(c)                                                          \
  for (::zelvo::kmem_cache* c = ::zelvo::cache_of_list(::zelvo::slab_caches.next); \
       &c->list != &::zelvo::slab_caches; c = ::zelvo::cache_of_list(c->list.next))

}  // namespace zelvo
