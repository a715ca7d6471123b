// Object caches. Each cache carves slabs (blocks of 2^order pages from the
// buddy allocator) into equal slots and keeps its slabs on full, partial
// and free lists. In front of them each CPU has a small LIFO array of free
// objects, so that the common allocation and free are one pop or push with
// interrupts disabled; objects move between the arrays and the slabs in
// batches under the node's list lock.
#include <zelvo/cpu.h>
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/reciprocal_div.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>

#include "internal.h"
#include "slab.h"

namespace zelvo {

slab_state_t slab_state;
mutex slab_mutex;
bool pfmemalloc_active;
list_head slab_caches = {&slab_caches, &slab_caches};
int slab_early_init = 1;
u32 slab_max_order;
bool slab_max_order_set;
int use_alien_caches = 1;

namespace {

// "slab_max_order=": the largest slab order chosen to reduce waste.
int slab_max_order_setup(char* str) {
  if (!str) return 0;
  int order = 0;
  get_option(&str, &order);
  slab_max_order = order < 0 ? 0 : order > static_cast<int>(MAX_ORDER) - 1 ? MAX_ORDER - 1 : static_cast<u32>(order);
  slab_max_order_set = true;
  return 1;
}
__setup("slab_max_order=", slab_max_order_setup);

int noaliencache_setup(char*) {
  use_alien_caches = 0;
  return 1;
}
__setup("noaliencache", noaliencache_setup);

}  // namespace

namespace {

constexpr u32 BUFCTL_END = 0xFFFFFFFFu;
constexpr u32 SLAB_LIMIT = BUFCTL_END - 3;

// The management record of one slab; bufctl chains the free objects.
struct slab {
  list_head list;
  u32 colour_offset;
  void* first_obj;
  u32 inuse;
  u32 free;
  u16 node_id;
  u32 bufctl[];
};
constexpr u32 SLAB_HDR = sizeof(slab);

constexpr u32 align_up(u32 x, u32 a) { return (x + a - 1) / a * a; }

arraycache* cpu_cache_get(kmem_cache* cachep) { return cachep->cpu_arrays[smp_processor_id()]; }
kmem_list3* node_list(kmem_cache* cachep) { return cachep->node_lists[0]; }
slab* slab_of_list(list_head* l) {
  return reinterpret_cast<slab*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(slab, list));
}

page* virt_to_head_page(const void* obj) { return compound_head(virt_to_page(obj)); }
slab* virt_to_slab(const void* obj) { return reinterpret_cast<slab*>(virt_to_head_page(obj)->lru.prev); }

void* index_to_obj(kmem_cache* cachep, slab* slabp, u32 idx) {
  return static_cast<u8*>(slabp->first_obj) + cachep->buffer_size * idx;
}

u32 obj_to_index(kmem_cache* cachep, slab* slabp, void* obj) {
  u32 offset = static_cast<u32>(static_cast<u8*>(obj) - static_cast<u8*>(slabp->first_obj));
  return static_cast<u32>((u64{offset} * cachep->reciprocal_buffer_size) >> 32);
}

void poison_object(kmem_cache* cachep, void* obj) { kernel_poison_pages(obj, cachep->buffer_size); }

// ---- Geometry ---------------------------------------------------------------

void cache_estimate(u32 order, u32 buffer_size, u32 align, bool off_slab, u32* left_over, u32* num) {
  u32 slab_size = PAGE_SIZE << order;
  u32 nr_objs;
  u32 mgmt_size = 0;
  if (off_slab) {
    nr_objs = slab_size / buffer_size;
  } else {
    nr_objs = (slab_size - SLAB_HDR) / (buffer_size + 4);
    if (nr_objs * buffer_size + align_up(SLAB_HDR + nr_objs * 4, align) > slab_size) --nr_objs;
    mgmt_size = align_up(SLAB_HDR + nr_objs * 4, align);
  }
  if (nr_objs > SLAB_LIMIT) nr_objs = SLAB_LIMIT;
  if (!off_slab) mgmt_size = align_up(SLAB_HDR + nr_objs * 4, align);
  *num = nr_objs;
  *left_over = slab_size - nr_objs * buffer_size - mgmt_size;
}

// Picks the slab order: the first that holds an object and wastes at most an
// eighth, within slab_max_order.
u32 calculate_slab_order(kmem_cache* cachep, u32 size, u32 align, u32 flags) {
  u32 left_over = 0;
  for (u32 gfporder = 0; gfporder < MAX_ORDER; ++gfporder) {
    u32 num, remainder;
    cache_estimate(gfporder, size, align, flags & CFLGS_OFF_SLAB, &remainder, &num);
    if (!num) continue;
    if (flags & CFLGS_OFF_SLAB) {
      // The off-slab record must itself fit a small object.
      u32 offslab_limit = (size - SLAB_HDR) / 4;
      if (size < SLAB_HDR || num > offslab_limit) break;
    }
    cachep->objs_per_slab = num;
    cachep->gfp_order = gfporder;
    left_over = remainder;
    if (flags & SLAB_RECLAIM_ACCOUNT) break;
    if (gfporder >= slab_max_order) break;
    if (left_over * 8 <= (PAGE_SIZE << gfporder)) break;
  }
  return left_over;
}

// ---- Arrays and node lists ------------------------------------------------------

void kmem_list3_init(kmem_list3* l3, kmem_cache* cachep) {
  INIT_LIST_HEAD(&l3->slabs_full);
  INIT_LIST_HEAD(&l3->slabs_partial);
  INIT_LIST_HEAD(&l3->slabs_free);
  l3->free_objects = 0;
  l3->free_limit = 0;
  l3->colour_next = 0;
  spin_lock_init(&l3->list_lock);
  l3->shared = nullptr;
  l3->alien = nullptr;
  l3->free_touched = 0;
  l3->next_reap = jiffies + 4000 + static_cast<u32>(reinterpret_cast<uintptr_t>(cachep) % 4000);
}

arraycache* alloc_arraycache(u32 entries, u32 batchcount, gfp_t gfp) {
  auto* nc = static_cast<arraycache*>(kmalloc(sizeof(arraycache) + entries * sizeof(void*), gfp));
  if (!nc) return nullptr;
  nc->avail = 0;
  nc->limit = entries;
  nc->batchcount = batchcount;
  nc->touched = 0;
  spin_lock_init(&nc->lock);
  return nc;
}

// Boot arrays with room for one object: one for "kmem_cache", one for the
// class that holds arrays (each cache needs its own).
constexpr size_t BOOT_ARRAY_SIZE = sizeof(arraycache) + sizeof(void*);
alignas(arraycache) u8 initarray_cache_mem[BOOT_ARRAY_SIZE];
alignas(arraycache) u8 initarray_generic_mem[BOOT_ARRAY_SIZE];
arraycache* const initarray_cache = reinterpret_cast<arraycache*>(initarray_cache_mem);
arraycache* const initarray_generic = reinterpret_cast<arraycache*>(initarray_generic_mem);

// Static node lists for the caches made before the class that holds node
// lists exists: "kmem_cache", the class of arrays, and the classes up to
// the one of node lists.
constexpr int CACHE_CACHE = 0, SIZE_AC = 1;
constexpr int NR_STATIC_LISTS = 4;
kmem_list3 initkmem_list3[NR_STATIC_LISTS];
kmem_cache* static_list_owner[NR_STATIC_LISTS];
int next_static_list = SIZE_AC + 1;
kmem_cache kmem_cache_boot;

// ---- Slabs --------------------------------------------------------------------------

void* kmem_getpages(kmem_cache* cachep, gfp_t flags) {
  flags |= cachep->alloc_gfp | __GFP_NOTRACK;
  if (cachep->flags & SLAB_RECLAIM_ACCOUNT) flags |= __GFP_RECLAIMABLE;
  page* pg = alloc_pages(flags, cachep->gfp_order);
  if (!pg) return nullptr;
  u32 nr_pages = 1u << cachep->gfp_order;
  mod_zone_page_state(page_zone(pg),
                      (cachep->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                      static_cast<int>(nr_pages));
  // The page allocator marks a block taken below the watermarks; its slab
  // carries the emergency mark (the active bit) on every page.
  bool pfmemalloc = (pg->index & 0xFF) == 1;
  if (pfmemalloc) pfmemalloc_active = true;
  for (u32 i = 0; i < nr_pages; ++i) {
    __set_page_flag(pg + i, PG_slab);
    if (pfmemalloc) __set_page_flag(pg + i, PG_active);
  }
  return page_address(pg);
}

void kmem_freepages(kmem_cache* cachep, void* addr) {
  page* pg = virt_to_page(addr);
  u32 nr_pages = 1u << cachep->gfp_order;
  mod_zone_page_state(page_zone(pg),
                      (cachep->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                      -static_cast<int>(nr_pages));
  for (u32 i = 0; i < nr_pages; ++i) {
    BUG_ON(!PageSlab(pg + i));
    __clear_page_flag(pg + i, PG_slab);
    __clear_page_flag(pg + i, PG_active);
  }
  free_pages(reinterpret_cast<unsigned long>(addr), cachep->gfp_order);
}

slab* alloc_slabmgmt(kmem_cache* cachep, void* objp, u32 colour_off, gfp_t local_flags) {
  slab* slabp;
  if (cachep->flags & CFLGS_OFF_SLAB) {
    slabp = static_cast<slab*>(kmem_cache_alloc(cachep->mgmt_cache, local_flags));
    if (!slabp) return nullptr;
  } else {
    slabp = reinterpret_cast<slab*>(static_cast<u8*>(objp) + colour_off);
    colour_off += cachep->mgmt_size;
  }
  slabp->inuse = 0;
  slabp->colour_offset = colour_off;
  slabp->first_obj = static_cast<u8*>(objp) + colour_off;
  slabp->node_id = 0;
  slabp->free = 0;
  return slabp;
}

void slab_map_pages(kmem_cache* cachep, slab* slabp, void* addr) {
  page* pg = virt_to_page(addr);
  u32 nr_pages = PageHead(pg) ? 1 : 1u << cachep->gfp_order;
  for (u32 i = 0; i < nr_pages; ++i) {
    pg[i].private_ = reinterpret_cast<unsigned long>(cachep);
    pg[i].lru.prev = reinterpret_cast<list_head*>(slabp);
  }
}

void cache_init_objs(kmem_cache* cachep, slab* slabp) {
  for (u32 i = 0; i < cachep->objs_per_slab; ++i) {
    void* objp = index_to_obj(cachep, slabp, i);
    if (cachep->ctor) cachep->ctor(objp);
    slabp->bufctl[i] = i + 1;
    poison_object(cachep, objp);
  }
  slabp->bufctl[cachep->objs_per_slab - 1] = BUFCTL_END;
}

void slab_out_of_memory(kmem_cache* cachep, gfp_t gfpflags) {
  printk(KERN_WARNING "SLAB: Unable to allocate memory on node %d (gfp=0x%x)\n", 0, gfpflags);
  printk(KERN_WARNING "  cache: %s, object size: %d, order: %d\n", cachep->name, cachep->buffer_size,
         cachep->gfp_order);
  kmem_list3* l3 = node_list(cachep);
  long active_objs = 0, active_slabs = 0, num_slabs = 0;
  u32 flags = spin_lock_irqsave(&l3->list_lock);
  for (list_head* p = l3->slabs_full.next; p != &l3->slabs_full; p = p->next) {
    active_objs += cachep->objs_per_slab;
    ++active_slabs;
  }
  for (list_head* p = l3->slabs_partial.next; p != &l3->slabs_partial; p = p->next) {
    active_objs += slab_of_list(p)->inuse;
    ++active_slabs;
  }
  for (list_head* p = l3->slabs_free.next; p != &l3->slabs_free; p = p->next) ++num_slabs;
  long free_objects = l3->free_objects;
  spin_unlock_irqrestore(&l3->list_lock, flags);
  num_slabs += active_slabs;
  printk(KERN_WARNING "  node %d: slabs: %ld/%ld, objs: %ld/%ld, free: %ld\n", 0, active_slabs, num_slabs,
         active_objs, num_slabs * static_cast<long>(cachep->objs_per_slab), free_objects);
}

// Adds one slab to the cache; false when no memory was found.
bool cache_grow(kmem_cache* cachep, gfp_t flags) {
  BUG_ON(flags & 0xFE000006u);
  gfp_t local_flags = flags & 0x73EF0u;
  kmem_list3* l3 = node_list(cachep);
  spin_lock(&l3->list_lock);
  u32 offset = l3->colour_next;
  if (++l3->colour_next >= cachep->colour) l3->colour_next = 0;
  spin_unlock(&l3->list_lock);
  offset *= cachep->colour_off;

  void* objp = kmem_getpages(cachep, local_flags);
  if (!objp) {
    if (!(flags & __GFP_NOWARN)) slab_out_of_memory(cachep, local_flags);
    return false;
  }
  slab* slabp = alloc_slabmgmt(cachep, objp, offset, local_flags & ~(__GFP_HARDWALL | __GFP_THISNODE));
  if (!slabp) {
    kmem_freepages(cachep, objp);
    return false;
  }
  slab_map_pages(cachep, slabp, objp);
  cache_init_objs(cachep, slabp);
  spin_lock(&l3->list_lock);
  list_add_tail(&slabp->list, &l3->slabs_free);
  l3->free_objects += cachep->objs_per_slab;
  spin_unlock(&l3->list_lock);
  return true;
}

// A slab of a cache destroyed by RCU reuses the start of its management
// record for the callback: the record is not needed once the slab is off
// the lists.
struct slab_rcu {
  rcu_head head;
  kmem_cache* cachep;
  void* addr;
};
static_assert(sizeof(slab_rcu) <= sizeof(slab));

void kmem_rcu_free(rcu_head* head) {
  auto* slab_rcup = reinterpret_cast<slab_rcu*>(head);
  kmem_cache* cachep = slab_rcup->cachep;
  kmem_freepages(cachep, slab_rcup->addr);
  if (cachep->flags & CFLGS_OFF_SLAB) kmem_cache_free(cachep->mgmt_cache, slab_rcup);
}

void slab_destroy(kmem_cache* cachep, slab* slabp) {
  void* addr = static_cast<u8*>(slabp->first_obj) - slabp->colour_offset;
  if (unlikely(cachep->flags & SLAB_DESTROY_BY_RCU)) {
    auto* slab_rcup = reinterpret_cast<slab_rcu*>(slabp);
    slab_rcup->cachep = cachep;
    slab_rcup->addr = addr;
    call_rcu_sched(&slab_rcup->head, kmem_rcu_free);
    return;
  }
  kmem_freepages(cachep, addr);
  if (cachep->flags & CFLGS_OFF_SLAB) kmem_cache_free(cachep->mgmt_cache, slabp);
}

void* slab_get_obj(kmem_cache* cachep, slab* slabp) {
  void* objp = index_to_obj(cachep, slabp, slabp->free);
  slabp->inuse++;
  slabp->free = slabp->bufctl[slabp->free];
  return objp;
}

void slab_put_obj(kmem_cache* cachep, slab* slabp, void* objp) {
  u32 objnr = obj_to_index(cachep, slabp, objp);
  slabp->bufctl[objnr] = slabp->free;
  slabp->free = objnr;
  slabp->inuse--;
}

// Returns objects to their slabs; the node's list lock is held.
void free_block(kmem_cache* cachep, void** objpp, u32 nr_objects) {
  kmem_list3* l3 = node_list(cachep);
  for (u32 i = 0; i < nr_objects; ++i) {
    void* objp = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(objpp[i]) & ~uintptr_t{1});
    slab* slabp = virt_to_slab(objp);
    list_del(&slabp->list);
    slab_put_obj(cachep, slabp, objp);
    l3->free_objects++;
    if (slabp->inuse == 0) {
      if (l3->free_objects > l3->free_limit) {
        l3->free_objects -= cachep->objs_per_slab;
        slab_destroy(cachep, slabp);
      } else {
        list_add(&slabp->list, &l3->slabs_free);
      }
    } else {
      // The other objects get the longest time to come back.
      list_add_tail(&slabp->list, &l3->slabs_partial);
    }
  }
}

// ---- Emergency-reserve objects ----------------------------------------------
// While sockets may use the emergency reserve, an array entry with bit 0 set
// is an object of a slab made from it: only callers allowed the reserve get
// it, unless nothing else is left.

bool is_obj_pfmemalloc(void* objp) { return reinterpret_cast<uintptr_t>(objp) & 1; }
void* set_obj_pfmemalloc(void* objp) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(objp) | 1); }
void* clear_obj_pfmemalloc(void* objp) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(objp) & ~uintptr_t{1}); }
bool slab_page_marked(const void* objp) { return test_page_flag(virt_to_head_page(objp), PG_active); }

// Clears pfmemalloc_active once no slab of the cache carries the mark.
void recheck_pfmemalloc_active(kmem_cache* cachep) {
  if (!pfmemalloc_active) return;
  kmem_list3* l3 = node_list(cachep);
  u32 flags = spin_lock_irqsave(&l3->list_lock);
  list_head* lists[] = {&l3->slabs_full, &l3->slabs_partial, &l3->slabs_free};
  for (list_head* head : lists)
    for (list_head* p = head->next; p != head; p = p->next)
      if (slab_page_marked(slab_of_list(p)->first_obj)) goto out;
  pfmemalloc_active = false;
out:
  spin_unlock_irqrestore(&l3->list_lock, flags);
}

void* __ac_get_obj(kmem_cache* cachep, arraycache* ac, gfp_t flags, bool force_refill) {
  void* objp = ac->entry[--ac->avail];
  if (likely(!is_obj_pfmemalloc(objp))) return objp;
  if (gfp_pfmemalloc_allowed(flags)) return clear_obj_pfmemalloc(objp);
  // The caller may not use the reserve: an ordinary object in the array
  // takes the marked one's place.
  for (u32 i = 0; i < ac->avail; ++i) {
    if (is_obj_pfmemalloc(ac->entry[i])) continue;
    void* plain = ac->entry[i];
    ac->entry[i] = objp;
    return plain;
  }
  // Only marked objects are left; with free slabs about, the reserve is
  // no longer needed for this slab.
  kmem_list3* l3 = node_list(cachep);
  if (!list_empty(&l3->slabs_free) && force_refill) {
    objp = clear_obj_pfmemalloc(objp);
    slab* slabp = virt_to_slab(objp);
    clear_page_flag(virt_to_head_page(slabp->first_obj), PG_active);
    recheck_pfmemalloc_active(cachep);
    return objp;
  }
  ac->entry[ac->avail++] = objp;
  return nullptr;
}

void* ac_get_obj(kmem_cache* cachep, arraycache* ac, gfp_t flags, bool force_refill) {
  if (unlikely(memalloc_socks)) return __ac_get_obj(cachep, ac, flags, force_refill);
  return ac->entry[--ac->avail];
}

void ac_put_obj(arraycache* ac, void* objp) {
  if (unlikely(memalloc_socks) && pfmemalloc_active && slab_page_marked(objp)) objp = set_obj_pfmemalloc(objp);
  ac->entry[ac->avail++] = objp;
}

u32 transfer_objects(arraycache* to, arraycache* from, u32 max) {
  u32 nr = from->avail < max ? from->avail : max;
  if (to->limit - to->avail < nr) nr = to->limit - to->avail;
  if (!nr) return 0;
  memcpy(to->entry + to->avail, from->entry + from->avail - nr, sizeof(void*) * nr);
  from->avail -= nr;
  to->avail += nr;
  return nr;
}

// Moves up to a batch of objects onto this CPU's array, from the shared
// array or else from the slabs.
void refill_from_node(kmem_cache* cachep, arraycache* ac) {
  u32 batchcount = ac->batchcount;
  if (!ac->touched && batchcount > 16) batchcount = 16;
  kmem_list3* l3 = node_list(cachep);
  spin_lock(&l3->list_lock);
  if (l3->shared && transfer_objects(ac, l3->shared, batchcount)) {
    l3->shared->touched = 1;
    spin_unlock(&l3->list_lock);
    return;
  }
  while (batchcount > 0) {
    list_head* entry = l3->slabs_partial.next;
    if (entry == &l3->slabs_partial) {
      // Read and cleared by the reaper without the list lock: a hint only.
      __atomic_store_n(&l3->free_touched, 1, __ATOMIC_RELAXED);
      entry = l3->slabs_free.next;
      if (entry == &l3->slabs_free) break;
    }
    slab* slabp = slab_of_list(entry);
    BUG_ON(slabp->inuse >= cachep->objs_per_slab);
    while (slabp->inuse < cachep->objs_per_slab && batchcount > 0) {
      --batchcount;
      ac_put_obj(ac, slab_get_obj(cachep, slabp));
    }
    list_del(&slabp->list);
    if (slabp->free == BUFCTL_END) list_add(&slabp->list, &l3->slabs_full);
    else list_add(&slabp->list, &l3->slabs_partial);
  }
  l3->free_objects -= ac->avail;
  spin_unlock(&l3->list_lock);
}

// Interrupts are disabled. force_refill: the array holds only reserve
// objects the caller may not have, so a new slab is grown at once.
void* cache_alloc_refill(kmem_cache* cachep, gfp_t flags, bool force_refill) {
  bool skip_refill = force_refill;
  for (;;) {
    arraycache* ac = cpu_cache_get(cachep);
    if (!skip_refill) refill_from_node(cachep, ac);
    skip_refill = false;
    if (!ac->avail || force_refill) {
      bool grown = cache_grow(cachep, flags);
      // An interrupt may have refilled the array meanwhile.
      ac = cpu_cache_get(cachep);
      if (!grown && (!ac->avail || force_refill)) return nullptr;
      if (!ac->avail) continue;
    }
    ac->touched = 1;
    return ac_get_obj(cachep, ac, flags, force_refill);
  }
}

void cache_flusharray(kmem_cache* cachep, arraycache* ac) {
  u32 batchcount = ac->batchcount;
  kmem_list3* l3 = node_list(cachep);
  spin_lock(&l3->list_lock);
  arraycache* shared = l3->shared;
  if (shared && shared->limit > shared->avail) {
    u32 max = shared->limit - shared->avail;
    if (batchcount > max) batchcount = max;
    memcpy(&shared->entry[shared->avail], ac->entry, sizeof(void*) * batchcount);
    shared->avail += batchcount;
  } else {
    free_block(cachep, ac->entry, batchcount);
  }
  spin_unlock(&l3->list_lock);
  ac->avail -= batchcount;
  memmove(ac->entry, &ac->entry[batchcount], sizeof(void*) * ac->avail);
}

// The array is looked at under the list lock: the shared array is filled
// and emptied by every CPU under it.
void drain_array(kmem_cache* cachep, kmem_list3* l3, arraycache* ac, bool force) {
  if (!ac) return;
  spin_lock_irq(&l3->list_lock);
  if (ac->avail && ac->touched && !force) {
    ac->touched = 0;
  } else if (ac->avail) {
    u32 tofree = force ? ac->avail : (ac->limit + 4) / 5;
    if (tofree > ac->avail) tofree = (ac->avail + 1) / 2;
    free_block(cachep, ac->entry, tofree);
    ac->avail -= tofree;
    memmove(ac->entry, &ac->entry[tofree], sizeof(void*) * ac->avail);
  }
  spin_unlock_irq(&l3->list_lock);
}

u32 drain_freelist(kmem_cache* cachep, kmem_list3* l3, u32 tofree) {
  u32 nr_freed = 0;
  // The list is looked at under its lock only: another CPU may be adding
  // a new slab to it.
  while (nr_freed < tofree) {
    spin_lock_irq(&l3->list_lock);
    list_head* p = l3->slabs_free.prev;
    if (p == &l3->slabs_free) {
      spin_unlock_irq(&l3->list_lock);
      break;
    }
    slab* slabp = slab_of_list(p);
    list_del(&slabp->list);
    l3->free_objects -= cachep->objs_per_slab;
    spin_unlock_irq(&l3->list_lock);
    slab_destroy(cachep, slabp);
    ++nr_freed;
  }
  return nr_freed;
}

// Returns this CPU's whole array to the slabs; runs on every CPU through a
// cross-CPU call, since only the owning CPU may touch its array.
void do_drain(void* arg) {
  auto* cachep = static_cast<kmem_cache*>(arg);
  arraycache* ac = cpu_cache_get(cachep);
  if (!ac) return;
  kmem_list3* l3 = node_list(cachep);
  spin_lock(&l3->list_lock);
  free_block(cachep, ac->entry, ac->avail);
  spin_unlock(&l3->list_lock);
  ac->avail = 0;
}

int __cache_shrink(kmem_cache* cachep) {
  kmem_list3* l3 = node_list(cachep);
  if (!l3) return 0;
  on_each_cpu(do_drain, cachep, 1);
  drain_array(cachep, l3, l3->shared, true);
  drain_freelist(cachep, l3, l3->free_objects);
  return !list_empty(&l3->slabs_full) || !list_empty(&l3->slabs_partial);
}

int enable_cpucache(kmem_cache* cachep, gfp_t gfp) {
  u32 limit;
  if (cachep->buffer_size > 131072) limit = 1;
  else if (cachep->buffer_size > PAGE_SIZE) limit = 8;
  else if (cachep->buffer_size > 1024) limit = 24;
  else if (cachep->buffer_size > 256) limit = 54;
  else limit = 120;
  // A shared array only helps when another CPU can exist to use it.
  u32 shared = (cachep->buffer_size <= PAGE_SIZE && cpumask_weight(cpu_possible_mask) > 1) ? 8 : 0;
  u32 batchcount = (limit + 1) / 2;
  int err = __do_tune_cpucache(cachep, limit, batchcount, shared, gfp);
  if (err) printk(KERN_ERR "enable_cpucache failed for %s, error %d.\n", cachep->name, -err);
  return err;
}

void set_up_list3s(kmem_cache* cachep, int index) {
  static_list_owner[index] = cachep;
  cachep->node_lists[0] = &initkmem_list3[index];
  initkmem_list3[index].next_reap = jiffies + 4000 + static_cast<u32>(reinterpret_cast<uintptr_t>(cachep) % 4000);
}

int setup_cpu_cache(kmem_cache* cachep, gfp_t gfp) {
  if (slab_state >= FULL) return enable_cpucache(cachep, gfp);
  int cpu = smp_processor_id();
  if (slab_state == DOWN) {
    cachep->cpu_arrays[cpu] = initarray_cache;
    slab_state = PARTIAL;
  } else if (slab_state == PARTIAL) {
    cachep->cpu_arrays[cpu] = initarray_generic;
    set_up_list3s(cachep, SIZE_AC);
    slab_state = PARTIAL_ARRAYCACHE;
  } else {
    cachep->cpu_arrays[cpu] = static_cast<arraycache*>(kmalloc(BOOT_ARRAY_SIZE, gfp));
    BUG_ON(!cachep->cpu_arrays[cpu]);
    if (slab_state == PARTIAL_ARRAYCACHE) {
      BUG_ON(next_static_list >= NR_STATIC_LISTS);
      set_up_list3s(cachep, next_static_list++);
    } else {
      cachep->node_lists[0] = static_cast<kmem_list3*>(kmalloc(sizeof(kmem_list3), gfp));
      BUG_ON(!cachep->node_lists[0]);
      kmem_list3_init(cachep->node_lists[0], cachep);
    }
  }
  node_list(cachep)->next_reap = jiffies + 4000 + static_cast<u32>(reinterpret_cast<uintptr_t>(cachep) % 4000);
  arraycache* ac = cachep->cpu_arrays[cpu];
  ac->avail = 0;
  ac->limit = 1;
  ac->batchcount = 1;
  ac->touched = 0;
  cachep->batchcount = 1;
  cachep->limit = 1;
  return 0;
}

// Moves a static boot node list into kmalloc'd memory.
void init_list(kmem_cache* cachep, kmem_list3* list) {
  auto* ptr = static_cast<kmem_list3*>(kmalloc(sizeof(kmem_list3), 0));
  BUG_ON(!ptr);
  memcpy(ptr, list, sizeof(kmem_list3));
  spin_lock_init(&ptr->list_lock);
  list_head* heads[3][2] = {{&list->slabs_full, &ptr->slabs_full},
                            {&list->slabs_partial, &ptr->slabs_partial},
                            {&list->slabs_free, &ptr->slabs_free}};
  for (auto& h : heads) {
    INIT_LIST_HEAD(h[1]);
    while (!list_empty(h[0])) list_move_tail(h[0]->next, h[1]);
  }
  cachep->node_lists[0] = ptr;
}

void replace_boot_array(kmem_cache* cachep) {
  int cpu = smp_processor_id();
  auto* ptr = static_cast<arraycache*>(kmalloc(BOOT_ARRAY_SIZE, 0));
  BUG_ON(!ptr);
  memcpy(ptr, cachep->cpu_arrays[cpu], BOOT_ARRAY_SIZE);
  spin_lock_init(&ptr->lock);
  cachep->cpu_arrays[cpu] = ptr;
}

}  // namespace

kmem_cache* kmem_cache_cache;

void* kmem_cache_alloc(kmem_cache* cachep, gfp_t flags) {
  flags &= gfp_allowed_mask;
  void* objp = nullptr;
  bool force_refill = false;
  {
    fastpath_irq_guard guard;
    arraycache* ac = cpu_cache_get(cachep);
    if (likely(ac->avail)) {
      ac->touched = 1;
      objp = ac_get_obj(cachep, ac, flags, false);
      // The array held only reserve objects this caller may not have.
      force_refill = !objp;
    }
  }
  if (unlikely(!objp)) {
    u32 irq = arch_local_irq_save();
    objp = cache_alloc_refill(cachep, flags, force_refill);
    arch_local_irq_restore(irq);
    if (!objp) return nullptr;
  }
  kernel_unpoison_pages(objp, static_cast<size_t>(cachep->object_size));
  if (unlikely(flags & __GFP_ZERO)) memset(objp, 0, static_cast<size_t>(cachep->object_size));
  return objp;
}

void kmem_cache_free(kmem_cache* cachep, void* objp) {
  poison_object(cachep, objp);
  {
    fastpath_irq_guard guard;
    arraycache* ac = cpu_cache_get(cachep);
    if (likely(ac->avail < ac->limit)) {
      ac_put_obj(ac, objp);
      return;
    }
  }
  u32 irq = arch_local_irq_save();
  arraycache* ac = cpu_cache_get(cachep);
  if (ac->avail >= ac->limit) cache_flusharray(cachep, ac);
  ac_put_obj(ac, objp);
  arch_local_irq_restore(irq);
}

int kmem_cache_shrink(kmem_cache* cachep) {
  BUG_ON(!cachep || in_interrupt());
  mutex_lock(&slab_mutex);
  int ret = __cache_shrink(cachep);
  mutex_unlock(&slab_mutex);
  return ret;
}

int __kmem_cache_shutdown(kmem_cache* cachep) {
  if (__cache_shrink(cachep)) return 1;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    kfree(cachep->cpu_arrays[cpu]);
    cachep->cpu_arrays[cpu] = nullptr;
  }
  kmem_list3* l3 = node_list(cachep);
  if (l3) {
    kfree(l3->shared);
    kfree(l3);
    cachep->node_lists[0] = nullptr;
  }
  return 0;
}

int __kmem_cache_create(kmem_cache* cachep, u32 flags) {
  u32 size = align_up(cachep->buffer_size, 4);
  u32 align = static_cast<u32>(cachep->align);
  cachep->node_lists = reinterpret_cast<kmem_list3**>(&cachep->cpu_arrays[NR_CPUS]);
  if (size >= PAGE_SIZE / 8 && !slab_early_init && !(flags & SLAB_NOLEAKTRACE)) flags |= CFLGS_OFF_SLAB;
  size = align_up(size, align);
  u32 left_over = calculate_slab_order(cachep, size, align, flags);
  if (!cachep->objs_per_slab) return -7;  // E2BIG
  u32 slab_size = align_up(SLAB_HDR + cachep->objs_per_slab * 4, align);
  if ((flags & CFLGS_OFF_SLAB) && left_over >= slab_size) {
    flags &= ~CFLGS_OFF_SLAB;
    left_over -= slab_size;
  }
  if (flags & CFLGS_OFF_SLAB) slab_size = SLAB_HDR + cachep->objs_per_slab * 4;
  cachep->colour_off = align > 32 ? align : 32;
  cachep->colour = left_over / cachep->colour_off;
  cachep->mgmt_size = slab_size;
  cachep->flags = flags;
  cachep->alloc_gfp = 0;
  cachep->buffer_size = size;
  cachep->reciprocal_buffer_size = reciprocal_value(size);
  if (flags & CFLGS_OFF_SLAB) {
    cachep->mgmt_cache = kmalloc_class(slab_size);
    BUG_ON(!cachep->mgmt_cache);
  }
  int err = setup_cpu_cache(cachep, slab_is_available() ? GFP_KERNEL : 0);
  if (err) {
    __kmem_cache_shutdown(cachep);
    return err;
  }
  return 0;
}

namespace {

// The arrays a retune installs, one per CPU; each CPU swaps its own slot.
struct ccupdate_struct {
  kmem_cache* cachep;
  arraycache* new_[NR_CPUS];
};

void swap_cpu_array(ccupdate_struct* new_, int cpu) {
  arraycache* old = new_->cachep->cpu_arrays[cpu];
  new_->cachep->cpu_arrays[cpu] = new_->new_[cpu];
  new_->new_[cpu] = old;
}

// Each CPU swaps its own slot, with interrupts off, through a cross-CPU
// call: the owner is the only CPU that uses its array without a lock.
void do_ccupdate_local(void* info) {
  auto* new_ = static_cast<ccupdate_struct*>(info);
  int cpu = smp_processor_id();
  if (new_->new_[cpu]) swap_cpu_array(new_, cpu);
}

}  // namespace

int __do_tune_cpucache(kmem_cache* cachep, u32 limit, u32 batchcount, u32 shared, gfp_t gfp) {
  auto* new_ = static_cast<ccupdate_struct*>(kzalloc(sizeof(ccupdate_struct), gfp));
  if (!new_) return -12;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (!cpu_online(cpu)) continue;
    new_->new_[cpu] = alloc_arraycache(limit, batchcount, gfp);
    if (!new_->new_[cpu]) {
      for (int i = 0; i < cpu; ++i) kfree(new_->new_[i]);
      kfree(new_);
      return -12;
    }
  }
  new_->cachep = cachep;
  on_each_cpu(do_ccupdate_local, new_, 1);
  cachep->batchcount = batchcount;
  cachep->limit = limit;
  cachep->shared = shared;
  kmem_list3* l3 = node_list(cachep);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    arraycache* old = new_->new_[cpu];
    if (!old || !cpu_online(cpu)) continue;
    spin_lock_irq(&l3->list_lock);
    free_block(cachep, old->entry, old->avail);
    spin_unlock_irq(&l3->list_lock);
    if (old != initarray_cache && old != initarray_generic) kfree(old);
  }
  kfree(new_);
  arraycache* new_shared = nullptr;
  if (shared) {
    new_shared = alloc_arraycache(shared * batchcount, 0xbaadf00d, gfp);
    if (!new_shared) return -12;
  }
  int online = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) online += cpu_online(cpu);
  if (!l3) {
    // A cache made after start-up gets its node list here.
    l3 = static_cast<kmem_list3*>(kmalloc(sizeof(kmem_list3), gfp));
    if (!l3) {
      kfree(new_shared);
      return -12;
    }
    kmem_list3_init(l3, cachep);
    l3->shared = new_shared;
    l3->free_limit = (1 + static_cast<u32>(online)) * batchcount + cachep->objs_per_slab;
    cachep->node_lists[0] = l3;
    return 0;
  }
  spin_lock_irq(&l3->list_lock);
  arraycache* old_shared = l3->shared;
  if (old_shared) free_block(cachep, old_shared->entry, old_shared->avail);
  l3->shared = new_shared;
  l3->free_limit = (1 + static_cast<u32>(online)) * batchcount + cachep->objs_per_slab;
  spin_unlock_irq(&l3->list_lock);
  kfree(old_shared);
  return 0;
}

// The counts of the cache's slabs; the first inconsistency met between the
// lists and the counters is logged.
void get_slabinfo(kmem_cache* cachep, slabinfo* sinfo) {
  kmem_list3* l3 = node_list(cachep);
  unsigned long active_objs = 0, active_slabs = 0, free_slabs = 0;
  const char* error = nullptr;
  spin_lock_irq(&l3->list_lock);
  for (list_head* p = l3->slabs_full.next; p != &l3->slabs_full; p = p->next) {
    if (slab_of_list(p)->inuse != cachep->objs_per_slab && !error) error = "slabs_full accounting error";
    active_objs += cachep->objs_per_slab;
    ++active_slabs;
  }
  for (list_head* p = l3->slabs_partial.next; p != &l3->slabs_partial; p = p->next) {
    slab* slabp = slab_of_list(p);
    if (slabp->inuse == cachep->objs_per_slab && !error) error = "slabs_partial inuse accounting error";
    if (!slabp->inuse && !error) error = "slabs_partial/inuse accounting error";
    active_objs += slabp->inuse;
    ++active_slabs;
  }
  for (list_head* p = l3->slabs_free.next; p != &l3->slabs_free; p = p->next) {
    if (slab_of_list(p)->inuse && !error) error = "slabs_free/inuse accounting error";
    ++free_slabs;
  }
  unsigned long free_objects = l3->free_objects;
  unsigned long shared_avail = l3->shared ? l3->shared->avail : 0;
  spin_unlock_irq(&l3->list_lock);
  unsigned long num_slabs = free_slabs + active_slabs;
  unsigned long num_objs = num_slabs * cachep->objs_per_slab;
  if (num_objs - active_objs != free_objects && !error) error = "free_objects accounting error";
  if (error) printk(KERN_ERR "slab: cache %s error: %s\n", cachep->name, error);
  *sinfo = {active_objs, num_objs, active_slabs, num_slabs, shared_avail};
}

bool slab_is_available() { return slab_state >= UP; }

void kmem_cache_init() {
  kmem_cache_cache = &kmem_cache_boot;
  kmem_cache_boot.node_lists = reinterpret_cast<kmem_list3**>(&kmem_cache_boot.cpu_arrays[NR_CPUS]);
  for (auto& l3 : initkmem_list3) kmem_list3_init(&l3, &kmem_cache_boot);
  set_up_list3s(&kmem_cache_boot, CACHE_CACHE);
  use_alien_caches = 0;  // one memory node
  if (!slab_max_order_set && totalram_pages > (32u << 20) >> PAGE_SHIFT) slab_max_order = 1;

  create_boot_cache(kmem_cache_cache, "kmem_cache",
                    __builtin_offsetof(kmem_cache, cpu_arrays) + (NR_CPUS + 1) * sizeof(void*), SLAB_HWCACHE_ALIGN);
  list_add(&kmem_cache_cache->list, &slab_caches);

  static const char* const names[KMALLOC_CLASSES] = {
      "size-32",    "size-64",    "size-96",     "size-128",    "size-192",    "size-256",     "size-512",
      "size-1024",  "size-2048",  "size-4096",   "size-8192",   "size-16384",  "size-32768",   "size-65536",
      "size-131072", "size-262144", "size-524288", "size-1048576", "size-2097152", "size-4194304"};
  for (int i = 0; i < KMALLOC_CLASSES; ++i) {
    malloc_sizes[i].cs_cachep = create_kmalloc_cache(names[i], malloc_sizes[i].cs_size, SLAB_HWCACHE_ALIGN);
    if (i == 1) slab_early_init = 0;
    // From the class that holds node lists on, each cache gets its own.
    if (slab_state == PARTIAL_ARRAYCACHE && malloc_sizes[i].cs_size >= sizeof(kmem_list3)) slab_state = PARTIAL_NODE;
  }

  replace_boot_array(kmem_cache_cache);
  BUG_ON(malloc_sizes[0].cs_cachep->cpu_arrays[smp_processor_id()] != initarray_generic);
  replace_boot_array(malloc_sizes[0].cs_cachep);
  for (int i = 0; i < NR_STATIC_LISTS; ++i)
    if (static_list_owner[i]) init_list(static_list_owner[i], &initkmem_list3[i]);
  slab_state = UP;
}

// One pass of the periodic reaper on this CPU: trims the CPU's arrays, and
// every four seconds per cache the shared array and a fifth of the free
// slabs beyond the free limit.
void cache_reap() {
  if (!mutex_trylock(&slab_mutex)) return;  // busy: skip this pass
  int cpu = smp_processor_id();
  for_each_slab_cache(cachep) {
    kmem_list3* l3 = node_list(cachep);
    if (!l3) continue;
    drain_array(cachep, l3, cachep->cpu_arrays[cpu], false);
    if (static_cast<s32>(jiffies - l3->next_reap) < 0) continue;
    l3->next_reap = jiffies + 4000;
    drain_array(cachep, l3, l3->shared, false);
    if (__atomic_load_n(&l3->free_touched, __ATOMIC_RELAXED)) {
      __atomic_store_n(&l3->free_touched, 0, __ATOMIC_RELAXED);
    } else {
      u32 per_slab = 5 * cachep->objs_per_slab;
      drain_freelist(cachep, l3, (l3->free_limit + per_slab - 1) / per_slab);
    }
    _cond_resched();
  }
  mutex_unlock(&slab_mutex);
}

namespace {
void __cpuup_canceled(int cpu);
bool __cpuup_prepare(int cpu);
}  // namespace

// A CPU about to come up gets its arrays in every cache; false when memory
// ran out (what was made is taken back).
bool cpuup_prepare(int cpu) {
  mutex_lock(&slab_mutex);
  bool ok = __cpuup_prepare(cpu);
  mutex_unlock(&slab_mutex);
  return ok;
}

void cpuup_canceled(int cpu) {
  mutex_lock(&slab_mutex);
  __cpuup_canceled(cpu);
  mutex_unlock(&slab_mutex);
}

namespace {

bool __cpuup_prepare(int cpu) {
  int online = 0;
  for (int c = 0; c < NR_CPUS; ++c) online += cpu_online(c);
  for_each_slab_cache(cachep) {
    kmem_list3* l3 = node_list(cachep);
    if (!l3) {
      l3 = static_cast<kmem_list3*>(kmalloc(sizeof(kmem_list3), GFP_KERNEL));
      if (!l3) goto bad;
      kmem_list3_init(l3, cachep);
      cachep->node_lists[0] = l3;
    }
    spin_lock_irq(&l3->list_lock);
    l3->free_limit = (1 + static_cast<u32>(online)) * cachep->batchcount + cachep->objs_per_slab;
    spin_unlock_irq(&l3->list_lock);
  }
  for_each_slab_cache(cachep) {
    arraycache* nc = alloc_arraycache(cachep->limit, cachep->batchcount, GFP_KERNEL);
    if (!nc) goto bad;
    arraycache* shared = nullptr;
    if (cachep->shared) {
      shared = alloc_arraycache(cachep->shared * cachep->batchcount, 0xbaadf00d, GFP_KERNEL);
      if (!shared) {
        kfree(nc);
        goto bad;
      }
    }
    cachep->cpu_arrays[cpu] = nc;
    kmem_list3* l3 = node_list(cachep);
    spin_lock_irq(&l3->list_lock);
    if (!l3->shared) {
      l3->shared = shared;
      shared = nullptr;
    }
    spin_unlock_irq(&l3->list_lock);
    kfree(shared);
  }
  return true;
bad:
  __cpuup_canceled(cpu);
  return false;
}

// A CPU that did not come up (or went away) gives its objects back; with
// no CPU left, the shared arrays go too.
void __cpuup_canceled(int cpu) {
  for_each_slab_cache(cachep) {
    arraycache* nc = cachep->cpu_arrays[cpu];
    cachep->cpu_arrays[cpu] = nullptr;
    kmem_list3* l3 = node_list(cachep);
    if (!l3) {
      kfree(nc);
      continue;
    }
    spin_lock_irq(&l3->list_lock);
    l3->free_limit -= cachep->batchcount;
    if (nc) free_block(cachep, nc->entry, nc->avail);
    arraycache* shared = nullptr;
    if (!cpumask_weight(cpu_online_mask)) {
      shared = l3->shared;
      if (shared) free_block(cachep, shared->entry, shared->avail);
      l3->shared = nullptr;
      l3->alien = nullptr;
    }
    spin_unlock_irq(&l3->list_lock);
    kfree(shared);
    kfree(nc);
  }
  for_each_slab_cache(cachep) {
    kmem_list3* l3 = node_list(cachep);
    if (l3) drain_freelist(cachep, l3, l3->free_objects);
  }
}

}  // namespace

namespace {

// A CPU being brought up gets its object arrays first; they go again when
// its start fails.
int cpuup_callback(notifier_block*, u32 action, void* hcpu) {
  int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(hcpu));
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
      // A failure carries -ENOMEM back to the CPU's bring-up.
      return cpuup_prepare(cpu) ? NOTIFY_OK : NOTIFY_STOP_MASK | (NOTIFY_OK - static_cast<int>(-ENOMEM));
    case CPU_UP_CANCELED:
      cpuup_canceled(cpu);
      return NOTIFY_OK;
    case CPU_ONLINE:
      start_cpu_timer(cpu);
      return NOTIFY_OK;
    default:
      return NOTIFY_OK;
  }
}

notifier_block cpucache_notifier = {cpuup_callback, nullptr, 0};

}  // namespace

void kmem_cache_init_late() {
  slab_state = UP;
  mutex_lock(&slab_mutex);
  for_each_slab_cache(cachep) BUG_ON(enable_cpucache(cachep, 0));
  mutex_unlock(&slab_mutex);
  static bool registered;
  if (!registered) register_cpu_notifier(&cpucache_notifier);
  registered = true;
  slab_state = FULL;
}

}  // namespace zelvo
