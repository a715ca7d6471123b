// Reserved intervals of the vmalloc range: an address-ordered tree and list,
// a search that starts from the last allocation, and lazy release, so that
// the TLB is flushed once for many unmapped intervals.
#include <asm/cacheflush.h>
#include <asm/tlbflush.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>

#include "vmalloc_internal.h"

namespace zelvo {

spinlock vmap_area_lock;
rb_root vmap_area_root;
list_head vmap_area_list = {&vmap_area_list, &vmap_area_list};
u32 vmap_area_pcpu_hole;
bool vmap_initialized;
atomic_t vmap_lazy_nr;

namespace {

// Where the next search starts: the last area allocated, with the largest
// hole seen below it and the bounds of the search that found it.
rb_node* free_vmap_cache;
u32 cached_hole_size;
u32 cached_vstart;
u32 cached_align;

spinlock purge_lock;

// Bits of a request's flags that the record's own allocation may use.
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_WAIT | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN;

u64 align_up(u64 x, u32 align) { return (x + align - 1) & ~u64{align - 1}; }

// The lowest area that ends at or above addr, stopping early at one that
// contains it; null when every area ends below.
vmap_area* first_area_reaching(u32 addr) {
  vmap_area* first = nullptr;
  for (rb_node* n = vmap_area_root.rb_node; n;) {
    vmap_area* tmp = va_of_node(n);
    if (tmp->va_end >= addr) {
      first = tmp;
      if (tmp->va_start <= addr) break;
      n = n->rb_left;
    } else {
      n = n->rb_right;
    }
  }
  return first;
}

vmap_area* next_in_list(vmap_area* va) {
  return va->list.next == &vmap_area_list ? nullptr : list_entry(va->list.next, vmap_area, list);
}

// The start of a free interval of size bytes, or 0 when there is none. The
// caller holds vmap_area_lock.
u32 search_free_interval(u32 size, u32 align, u32 vstart, u32 vend) {
  if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) {
    cached_hole_size = 0;
    free_vmap_cache = nullptr;
  }
  cached_vstart = vstart;
  cached_align = align;
  vmap_area* first = nullptr;
  u64 addr = 0;
  if (free_vmap_cache) {
    first = va_of_node(free_vmap_cache);
    addr = align_up(first->va_end, align);
    if (addr < vstart) {
      cached_hole_size = 0;
      free_vmap_cache = nullptr;
    }
  }
  if (!free_vmap_cache) {
    addr = align_up(vstart, align);
    first = first_area_reaching(static_cast<u32>(addr));
  }
  // Step over the areas in the way, noting the largest hole left below.
  while (first && addr + size > first->va_start && addr + size <= vend) {
    if (addr + cached_hole_size < first->va_start) cached_hole_size = static_cast<u32>(first->va_start - addr);
    addr = align_up(first->va_end, align);
    first = next_in_list(first);
  }
  if (addr + size > vend) return 0;
  return static_cast<u32>(addr);
}

void free_vmap_area_rcu(rcu_head* head) { kfree(container_of(head, vmap_area, rcu)); }

void try_purge_vmap_area_lazy() {
  u32 start = ~0u, end = 0;
  __purge_vmap_area_lazy(&start, &end, false, false);
}

}  // namespace

u32 lazy_max_pages() {
  u32 cpus = static_cast<u32>(cpumask_weight(cpu_online_mask));
  return static_cast<u32>(32 - __builtin_clz(cpus | 1)) * (32u << 20 >> PAGE_SHIFT);
}

void __insert_vmap_area(vmap_area* va) {
  rb_node** p = &vmap_area_root.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    vmap_area* tmp = va_of_node(parent);
    if (va->va_start < tmp->va_end && va->va_end > tmp->va_start) BUG();
    p = va->va_start < tmp->va_start ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&va->rb, parent, p);
  rb_insert_color(&va->rb, &vmap_area_root);
  rb_node* prev = rb_prev(&va->rb);
  list_add_rcu(&va->list, prev ? &va_of_node(prev)->list : &vmap_area_list);
}

vmap_area* alloc_vmap_area(u32 size, u32 align, u32 vstart, u32 vend, gfp_t gfp_mask) {
  BUG_ON(!size || (size & ~PAGE_MASK) || !align || (align & (align - 1)));
  auto* va = static_cast<vmap_area*>(kmalloc(sizeof(vmap_area), gfp_mask & GFP_RECLAIM_MASK));
  if (!va) return static_cast<vmap_area*>(ERR_PTR(-ENOMEM));
  for (bool purged = false;; purged = true) {
    spin_lock(&vmap_area_lock);
    u32 addr = search_free_interval(size, align, vstart, vend);
    if (addr) {
      va->va_start = addr;
      va->va_end = addr + size;
      va->flags = 0;
      va->vm = nullptr;
      __insert_vmap_area(va);
      free_vmap_cache = &va->rb;
      spin_unlock(&vmap_area_lock);
      return va;
    }
    spin_unlock(&vmap_area_lock);
    if (purged) break;
    purge_vmap_area_lazy();
  }
  if (__printk_ratelimit(__func__))
    printk(KERN_WARNING "vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n",
           static_cast<unsigned long>(size));
  kfree(va);
  return static_cast<vmap_area*>(ERR_PTR(-EBUSY));
}

void __free_vmap_area(vmap_area* va) {
  BUG_ON(RB_EMPTY_NODE(&va->rb));
  if (free_vmap_cache) {
    if (va->va_end < cached_vstart) {
      free_vmap_cache = nullptr;
    } else if (va->va_start <= va_of_node(free_vmap_cache)->va_start) {
      // The hole statistics stay: a larger hole only makes a search
      // start lower than it needs to.
      free_vmap_cache = rb_prev(&va->rb);
    }
  }
  rb_erase(&va->rb, &vmap_area_root);
  RB_CLEAR_NODE(&va->rb);
  list_del_rcu(&va->list);
  // A freed interval at the top makes room for the per-CPU areas.
  if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END && va->va_end > vmap_area_pcpu_hole)
    vmap_area_pcpu_hole = va->va_end;
  call_rcu(&va->rcu, free_vmap_area_rcu);
}

void free_vmap_area(vmap_area* va) {
  spin_lock(&vmap_area_lock);
  __free_vmap_area(va);
  spin_unlock(&vmap_area_lock);
}

vmap_area* find_vmap_area(u32 addr) {
  spin_lock(&vmap_area_lock);
  rb_node* n = vmap_area_root.rb_node;
  vmap_area* found = nullptr;
  while (n) {
    vmap_area* va = va_of_node(n);
    if (addr < va->va_start) {
      n = n->rb_left;
    } else if (addr >= va->va_end) {
      n = n->rb_right;
    } else {
      found = va->va_start == addr ? va : nullptr;
      break;
    }
  }
  spin_unlock(&vmap_area_lock);
  return found;
}

void __purge_vmap_area_lazy(u32* start, u32* end, bool sync, bool force_flush) {
  if (!sync && !force_flush) {
    if (!spin_trylock(&purge_lock)) return;
  } else {
    spin_lock(&purge_lock);
  }
  if (sync) purge_fragmented_blocks_allcpus();

  list_head valist = {&valist, &valist};
  u32 nr = 0;
  rcu_read_lock();
  vmap_area* va;
  list_for_each_entry_rcu(va, &vmap_area_list, list) {
    if (!(va->flags & VM_LAZY_FREE)) continue;
    if (va->va_start < *start) *start = va->va_start;
    if (va->va_end > *end) *end = va->va_end;
    nr += (va->va_end - va->va_start) >> PAGE_SHIFT;
    list_add_tail(&va->purge_list, &valist);
    va->flags = (va->flags | VM_LAZY_FREEING) & ~VM_LAZY_FREE;
  }
  rcu_read_unlock();

  if (nr) atomic_sub(static_cast<int>(nr), &vmap_lazy_nr);
  if (nr || force_flush) flush_tlb_kernel_range(*start, *end);
  if (nr) {
    spin_lock(&vmap_area_lock);
    while (!list_empty(&valist)) {
      va = list_entry(valist.next, vmap_area, purge_list);
      list_del(&va->purge_list);
      __free_vmap_area(va);
    }
    spin_unlock(&vmap_area_lock);
  }
  spin_unlock(&purge_lock);
}

void purge_vmap_area_lazy() {
  u32 start = ~0u, end = 0;
  __purge_vmap_area_lazy(&start, &end, true, false);
}

void free_vmap_area_noflush(vmap_area* va) {
  va->flags |= VM_LAZY_FREE;
  atomic_add(static_cast<int>((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
  if (static_cast<u32>(atomic_read(&vmap_lazy_nr)) > lazy_max_pages()) try_purge_vmap_area_lazy();
}

void free_unmap_vmap_area(vmap_area* va) {
  flush_cache_vunmap(va->va_start, va->va_end);
  vunmap_page_range(va->va_start, va->va_end);
  free_vmap_area_noflush(va);
}

void set_iounmap_nonlazy() { atomic_set(&vmap_lazy_nr, static_cast<int>(lazy_max_pages()) + 1); }

}  // namespace zelvo
