// What the files of the kernel virtual mappings share: the reserved
// intervals of the vmalloc range, their lazy release, and the list of named
// mappings.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

// A reserved interval [va_start, va_end) of the vmalloc range.
struct vmap_area {
  u32 va_start;
  u32 va_end;
  u32 flags;
  rb_node rb;             // in vmap_area_root, by address
  list_head list;         // in vmap_area_list, the same order (walked under RCU)
  list_head purge_list;   // in a purge's private list
  vm_area* vm;            // valid with VM_VM_AREA
  rcu_head rcu;
};

inline constexpr u32 VM_LAZY_FREE = 0x1;     // unmapped, waiting for the purge
inline constexpr u32 VM_LAZY_FREEING = 0x2;  // taken by a purge in progress
inline constexpr u32 VM_VM_AREA = 0x4;

inline vmap_area* va_of_node(rb_node* n) { return n ? container_of(n, vmap_area, rb) : nullptr; }

extern spinlock vmap_area_lock;
extern rb_root vmap_area_root;
extern list_head vmap_area_list;
extern u32 vmap_area_pcpu_hole;
extern bool vmap_initialized;
extern atomic_t vmap_lazy_nr;

// An interval of size bytes aligned to align in [vstart, vend), or an error
// pointer (-ENOMEM, -EBUSY once a purge did not help).
vmap_area* alloc_vmap_area(u32 size, u32 align, u32 vstart, u32 vend, gfp_t gfp_mask);
// Links an interval into the tree and list (vmap_area_lock held).
void __insert_vmap_area(vmap_area* va);
// Releases an interval at once (vmap_area_lock held / taken).
void __free_vmap_area(vmap_area* va);
void free_vmap_area(vmap_area* va);
// The interval that starts exactly at addr, or null.
vmap_area* find_vmap_area(u32 addr);
// Marks an unmapped interval for the next purge, purging when too many
// pages wait; with the unmap and cache flush first.
void free_vmap_area_noflush(vmap_area* va);
void free_unmap_vmap_area(vmap_area* va);
// Frees every lazily released interval after one TLB flush over [*start,
// *end) widened to cover them; sync waits for a purge in progress and also
// frees the fragmented blocks; force_flush flushes even with nothing freed.
void __purge_vmap_area_lazy(u32* start, u32* end, bool sync, bool force_flush);
void purge_vmap_area_lazy();
u32 lazy_max_pages();

// Frees the vmap blocks of every CPU whose pages are all free or dirty.
void purge_fragmented_blocks_allcpus();
void vmap_block_queues_init();

// Page-table filling and clearing over [start, end); the first returns the
// pages mapped or -ENOMEM.
int vmap_page_range_noflush(u32 start, u32 end, u32 prot, page** pages);
int vmap_page_range(u32 start, u32 end, u32 prot, page** pages);
void vunmap_page_range(u32 start, u32 end);

// The list of named mappings, by address.
extern vm_area* vmlist;
extern rwlock vmlist_lock;
// Ties a named mapping to its interval; the second also lists it.
void setup_vmalloc_vm(vm_area* vm, vmap_area* va, u32 flags, const void* caller);
void insert_vmalloc_vmlist(vm_area* vm);

}  // namespace zelvo
