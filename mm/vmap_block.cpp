// Small short-lived mappings (vm_map_ram): each CPU carves 4 MB blocks of
// the vmalloc range into naturally aligned runs of pages with a bitmap, so
// that they need neither the global tree nor its lock. A block is freed when
// all its pages were used and unmapped again.
#include <asm/cacheflush.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/config.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/radix_tree.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

#include "vmalloc_internal.h"

namespace zelvo {

namespace {

constexpr u32 VMAP_BBMAP_BITS = 1024;  // pages per block
constexpr u32 VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr u32 VMAP_MAX_ALLOC = 32;     // larger mappings get an interval of their own

struct vmap_block_queue {
  spinlock lock;
  list_head free;  // blocks with free pages
};

struct vmap_block {
  spinlock lock;
  vmap_area* va;
  vmap_block_queue* vbq;
  u32 free, dirty;
  u32 alloc_map[VMAP_BBMAP_BITS / 32];
  u32 dirty_map[VMAP_BBMAP_BITS / 32];
  list_head free_list;
  list_head purge;
  rcu_head rcu;
};

vmap_block_queue vmap_block_queues[NR_CPUS];
radix_tree vmap_block_tree = {0, GFP_ATOMIC, nullptr};
spinlock vmap_block_tree_lock;

u32 addr_to_vb_idx(u32 addr) { return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE; }

// The order of the smallest power of two of pages that holds size bytes.
int order_of(u32 size) {
  u32 pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  return pages <= 1 ? 0 : 32 - __builtin_clz(pages - 1);
}

void free_vmap_block_rcu(rcu_head* head) { kfree(container_of(head, vmap_block, rcu)); }

vmap_block* new_vmap_block(gfp_t gfp_mask) {
  auto* vb = static_cast<vmap_block*>(kzalloc(sizeof(vmap_block), gfp_mask & GFP_KERNEL));
  if (!vb) return static_cast<vmap_block*>(ERR_PTR(-ENOMEM));
  vmap_area* va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, gfp_mask);
  if (IS_ERR(va)) {
    kfree(vb);
    return reinterpret_cast<vmap_block*>(va);
  }
  int err = radix_tree_preload(gfp_mask);
  if (err) {
    kfree(vb);
    free_vmap_area(va);
    return static_cast<vmap_block*>(ERR_PTR(err));
  }
  spin_lock_init(&vb->lock);
  vb->va = va;
  vb->free = VMAP_BBMAP_BITS;
  INIT_LIST_HEAD(&vb->free_list);
  spin_lock(&vmap_block_tree_lock);
  err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
  spin_unlock(&vmap_block_tree_lock);
  BUG_ON(err);
  radix_tree_preload_end();

  vmap_block_queue* vbq = &vmap_block_queues[smp_processor_id()];
  vb->vbq = vbq;
  spin_lock(&vbq->lock);
  list_add_rcu(&vb->free_list, &vbq->free);
  spin_unlock(&vbq->lock);
  return vb;
}

void free_vmap_block(vmap_block* vb) {
  spin_lock(&vmap_block_tree_lock);
  void* tmp = radix_tree_delete(&vmap_block_tree, addr_to_vb_idx(vb->va->va_start));
  spin_unlock(&vmap_block_tree_lock);
  BUG_ON(tmp != vb);
  free_vmap_area_noflush(vb->va);
  call_rcu(&vb->rcu, free_vmap_block_rcu);
}

bool fragmented(const vmap_block* vb) { return vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS; }

// Frees the blocks of one CPU whose pages are all free or dirty (no live
// mapping) but that could not serve a request any more.
void purge_fragmented_blocks(int cpu) {
  vmap_block_queue* vbq = &vmap_block_queues[cpu];
  list_head purge = {&purge, &purge};
  rcu_read_lock();
  vmap_block* vb;
  list_for_each_entry_rcu(vb, &vbq->free, free_list) {
    if (!fragmented(vb)) continue;
    spin_lock(&vb->lock);
    if (fragmented(vb)) {
      vb->free = 0;
      vb->dirty = VMAP_BBMAP_BITS;
      bitmap_set(vb->alloc_map, 0, VMAP_BBMAP_BITS);
      bitmap_set(vb->dirty_map, 0, VMAP_BBMAP_BITS);
      spin_lock(&vbq->lock);
      list_del_rcu(&vb->free_list);
      spin_unlock(&vbq->lock);
      list_add_tail(&vb->purge, &purge);
    }
    spin_unlock(&vb->lock);
  }
  rcu_read_unlock();
  while (!list_empty(&purge)) {
    vb = list_entry(purge.next, vmap_block, purge);
    list_del(&vb->purge);
    free_vmap_block(vb);
  }
}

// Takes a run of 2^order pages from a block of this CPU's queue: its
// address, or 0.
u32 take_run_from_queue(int order, bool* purge) {
  vmap_block_queue* vbq = &vmap_block_queues[smp_processor_id()];
  u32 addr = 0;
  rcu_read_lock();
  vmap_block* vb;
  list_for_each_entry_rcu(vb, &vbq->free, free_list) {
    spin_lock(&vb->lock);
    if (vb->free >= (1u << order)) {
      int i = bitmap_find_free_region(vb->alloc_map, VMAP_BBMAP_BITS, order);
      if (i >= 0) {
        addr = vb->va->va_start + (static_cast<u32>(i) << PAGE_SHIFT);
        vb->free -= 1u << order;
        if (!vb->free) {
          spin_lock(&vbq->lock);
          list_del_rcu(&vb->free_list);
          spin_unlock(&vbq->lock);
        }
        spin_unlock(&vb->lock);
        break;
      }
      if (vb->free + vb->dirty == VMAP_BBMAP_BITS) *purge = true;
    }
    spin_unlock(&vb->lock);
  }
  rcu_read_unlock();
  return addr;
}

// A run of size bytes from a block, or an error pointer.
void* vb_alloc(u32 size, gfp_t gfp_mask) {
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
  int order = order_of(size);
  for (;;) {
    bool purge = false;
    u32 addr = take_run_from_queue(order, &purge);
    if (purge) purge_fragmented_blocks(smp_processor_id());
    if (addr) return from_kaddr(addr);
    vmap_block* vb = new_vmap_block(gfp_mask);
    if (IS_ERR(vb)) return vb;
  }
}

void vb_free(u32 addr, u32 size) {
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
  int order = order_of(size);
  u32 offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
  rcu_read_lock();
  auto* vb = static_cast<vmap_block*>(radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx(addr)));
  rcu_read_unlock();
  BUG_ON(!vb);
  vunmap_page_range(addr, addr + size);
  spin_lock(&vb->lock);
  BUG_ON(bitmap_allocate_region(vb->dirty_map, static_cast<int>(offset), order));
  vb->dirty += 1u << order;
  if (vb->dirty == VMAP_BBMAP_BITS) {
    BUG_ON(vb->free);
    spin_unlock(&vb->lock);
    free_vmap_block(vb);
  } else {
    spin_unlock(&vb->lock);
  }
}

}  // namespace

void vmap_block_queues_init() {
  for (vmap_block_queue& vbq : vmap_block_queues) {
    spin_lock_init(&vbq.lock);
    INIT_LIST_HEAD(&vbq.free);
  }
}

void purge_fragmented_blocks_allcpus() {
  int cpu;
  for_each_possible_cpu(cpu) purge_fragmented_blocks(cpu);
}

void* vm_map_ram(page** pages, u32 count, int node, u32 prot) {
  (void)node;
  if (!count) {
    WARN_ON(true);
    return nullptr;
  }
  u32 size = count << PAGE_SHIFT;
  u32 addr;
  if (count <= VMAP_MAX_ALLOC) {
    void* mem = vb_alloc(size, GFP_KERNEL);
    if (IS_ERR(mem)) return nullptr;
    addr = to_kaddr(mem);
  } else {
    vmap_area* va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL);
    if (IS_ERR(va)) return nullptr;
    addr = va->va_start;
  }
  if (vmap_page_range(addr, addr + size, prot, pages) < 0) {
    vm_unmap_ram(from_kaddr(addr), count);
    return nullptr;
  }
  return from_kaddr(addr);
}

void vm_unmap_ram(const void* mem, u32 count) {
  u32 size = count << PAGE_SHIFT;
  u32 addr = to_kaddr(mem);
  BUG_ON(!addr);
  BUG_ON(addr < VMALLOC_START);
  BUG_ON(addr > VMALLOC_END);
  BUG_ON(addr & (PAGE_SIZE - 1));
  flush_cache_vunmap(addr, addr + size);
  if (count <= VMAP_MAX_ALLOC) {
    vb_free(addr, size);
    return;
  }
  vmap_area* va = find_vmap_area(addr);
  BUG_ON(!va);
  free_unmap_vmap_area(va);
}

void vm_unmap_aliases() {
  if (!vmap_initialized) return;
  u32 start = ~0u, end = 0;
  bool flush = false;
  int cpu;
  for_each_possible_cpu(cpu) {
    rcu_read_lock();
    vmap_block* vb;
    list_for_each_entry_rcu(vb, &vmap_block_queues[cpu].free, free_list) {
      spin_lock(&vb->lock);
      for (u32 i = find_next_bit(vb->dirty_map, VMAP_BBMAP_BITS, 0); i < VMAP_BBMAP_BITS;
           i = find_next_bit(vb->dirty_map, VMAP_BBMAP_BITS, i)) {
        u32 j = find_next_zero_bit(vb->dirty_map, VMAP_BBMAP_BITS, i);
        u32 s = vb->va->va_start + (i << PAGE_SHIFT);
        u32 e = vb->va->va_start + (j << PAGE_SHIFT);
        flush = true;
        if (s < start) start = s;
        if (e > end) end = e;
        i = j;
      }
      spin_unlock(&vb->lock);
    }
    rcu_read_unlock();
  }
  __purge_vmap_area_lazy(&start, &end, true, flush);
}

}  // namespace zelvo
