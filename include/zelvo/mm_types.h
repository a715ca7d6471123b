// The records of memory management: the page frame, the address space and
// its mapped areas.
#pragma once

#include <asm/atomic.h>
#include <zelvo/config.h>
#include <zelvo/cpumask.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

// Page flag bits.
enum pageflags : u32 {
  PG_locked = 0,
  PG_error = 1,
  PG_referenced = 2,
  PG_uptodate = 3,
  PG_dirty = 4,
  PG_lru = 5,
  PG_active = 6,
  PG_slab = 7,
  PG_owner_priv_1 = 8,
  PG_arch_1 = 9,
  PG_reserved = 10,
  PG_private = 11,
  PG_private_2 = 12,
  PG_writeback = 13,
  PG_compound = 14,
  PG_swapcache = 15,
  PG_mappedtodisk = 16,
  PG_reclaim = 17,
  PG_swapbacked = 18,
  PG_unevictable = 19,
  PG_mlocked = 20,
  NR_PAGEFLAGS = 21,
};

// flags bit 24 holds the zone index, bits 25-31 the memory section.
inline constexpr u32 ZONES_PGSHIFT = 24;
inline constexpr u32 SECTIONS_PGSHIFT = 25;

// One record per frame. On the board it is 32 bytes; the hosted build has
// wider pointers and so a wider record.
struct page {
  u32 flags;
  void* mapping;       // address_space, or anon_vma | 1; NULL while free
  u32 index;           // offset in the mapping; migrate type while free
  s32 _mapcount;       // mappings - 1; -128 marks a free buddy block's head
  s32 _count;          // references; 0 while free
  list_head lru;       // LRU, buddy or per-CPU list; compound: destructor and order
  unsigned long private_;  // buddy order, compound head, owning cache, ...
};
#ifdef ZELVO_TARGET
static_assert(sizeof(page) == 32);
#endif

inline constexpr s32 PAGE_BUDDY_MAPCOUNT_VALUE = -128;

struct file;
struct anon_vma;
struct core_state;
struct vm_area_struct;

// Resident-set counters of an address space.
enum mm_counter : int { MM_FILEPAGES = 0, MM_ANONPAGES = 1, MM_SWAPENTS = 2, NR_MM_COUNTERS = 3 };

inline constexpr int AT_VECTOR_SIZE = 40;

// The free-range search an address space uses (bottom-up or top-down) and
// the hint update told of every unmapped area. The search returns a page-
// aligned address, or a negative errno (never page aligned).
using get_unmapped_area_fn = u32 (*)(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags);
using unmap_area_fn = void (*)(struct mm_struct* mm, u32 addr);

// An address space: its areas (an address-ordered list and a tree that
// also keeps the largest free gap of each subtree), page directory, users
// and accounting.
struct mm_struct {
  vm_area_struct* vma_list;    // lowest area
  rb_root vma_tree;
  vm_area_struct* vma_cache;   // what find_vma returned last
  get_unmapped_area_fn get_unmapped_area;
  unmap_area_fn unmap_area;
  u32 mmap_base;
  u32 task_size;
  u32 cached_hole_size;
  u32 free_area_cache;
  u32 highest_vm_end;          // end of the highest area, 0 without areas
  u32* pgd;                    // page directory (1024 entries), in a direct window
  atomic_t mm_users;           // threads and temporary holders
  atomic_t mm_count;           // references to the record; all users count as one
  int map_count;
  spinlock page_table_lock;    // page-table allocation and every PTE
  rw_semaphore mmap_sem;       // the set of areas and their fields
  list_head swap_mm_link;
  u32 rss_high_water, vm_high_water;
  u32 total_vm, locked_vm, pinned_vm, shared_vm, exec_vm, stack_vm;
  u32 default_flags;           // vm flags added to every new area
  u32 nr_ptes;                 // page-table pages
  u32 code_start, code_end, data_start, data_end;
  u32 brk_start, brk, stack_start;
  u32 arg_start, arg_end, env_start, env_end;
  u32 saved_auxv[AT_VECTOR_SIZE];
  atomic_t rss_stat[NR_MM_COUNTERS];
  void* mm_binfmt;             // executable format that loaded the program
  cpumask cpu_vm_mask;         // CPUs on which this address space is active
  u32 context[NR_CPUS];        // ASID with its generation per CPU, 0 = none yet
  void* vdso;                  // page of the signal-return code
  u32 mm_flags;                // dump filter (bits 0-8) and state bits
  core_state* core_state;
  spinlock ioctx_lock;
  hlist_head ioctx_list;
  file* exe_file;
};

inline long get_mm_counter(mm_struct* mm, int member) { return atomic_read(&mm->rss_stat[member]); }
inline void add_mm_counter(mm_struct* mm, int member, long value) {
  atomic_add_return(static_cast<int>(value), &mm->rss_stat[member]);
}
inline void inc_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, 1); }
inline void dec_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, -1); }
inline u32 get_mm_rss(mm_struct* mm) {
  return static_cast<u32>(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES));
}
inline void update_hiwater_rss(mm_struct* mm) {
  u32 rss = get_mm_rss(mm);
  if (mm->rss_high_water < rss) mm->rss_high_water = rss;
}
inline void update_hiwater_vm(mm_struct* mm) {
  if (mm->vm_high_water < mm->total_vm) mm->vm_high_water = mm->total_vm;
}

// Flags of a memory area (vm_flags).
inline constexpr u32 VM_NONE = 0;
inline constexpr u32 VM_READ = 0x1;
inline constexpr u32 VM_WRITE = 0x2;
inline constexpr u32 VM_EXEC = 0x4;
inline constexpr u32 VM_SHARED = 0x8;
inline constexpr u32 VM_MAYREAD = 0x10;
inline constexpr u32 VM_MAYWRITE = 0x20;
inline constexpr u32 VM_MAYEXEC = 0x40;
inline constexpr u32 VM_MAYSHARE = 0x80;
inline constexpr u32 VM_GROWSDOWN = 0x100;
inline constexpr u32 VM_PFNMAP = 0x400;
inline constexpr u32 VM_DENYWRITE = 0x800;
inline constexpr u32 VM_LOCKED = 0x2000;
inline constexpr u32 VM_IO = 0x4000;
inline constexpr u32 VM_SEQ_READ = 0x8000;
inline constexpr u32 VM_RAND_READ = 0x10000;
inline constexpr u32 VM_DONTCOPY = 0x20000;
inline constexpr u32 VM_DONTEXPAND = 0x40000;
inline constexpr u32 VM_ACCOUNT = 0x100000;
inline constexpr u32 VM_NORESERVE = 0x200000;
inline constexpr u32 VM_HUGETLB = 0x400000;
inline constexpr u32 VM_NONLINEAR = 0x800000;
inline constexpr u32 VM_ARCH_1 = 0x1000000;
inline constexpr u32 VM_DONTDUMP = 0x4000000;
inline constexpr u32 VM_MIXEDMAP = 0x10000000;
inline constexpr u32 VM_HUGEPAGE = 0x20000000;
inline constexpr u32 VM_NOHUGEPAGE = 0x40000000;
inline constexpr u32 VM_MERGEABLE = 0x80000000;
// Never merged, never mlocked.
inline constexpr u32 VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP;

// Fault flags passed to the fault path.
inline constexpr u32 FAULT_FLAG_WRITE = 0x1;
inline constexpr u32 FAULT_FLAG_NONLINEAR = 0x2;
inline constexpr u32 FAULT_FLAG_MKWRITE = 0x4;
inline constexpr u32 FAULT_FLAG_ALLOW_RETRY = 0x8;
inline constexpr u32 FAULT_FLAG_RETRY_NOWAIT = 0x10;
inline constexpr u32 FAULT_FLAG_KILLABLE = 0x20;
inline constexpr u32 FAULT_FLAG_TRIED = 0x40;

// Fault results.
inline constexpr u32 VM_FAULT_OOM = 0x1;
inline constexpr u32 VM_FAULT_SIGBUS = 0x2;
inline constexpr u32 VM_FAULT_MAJOR = 0x4;
inline constexpr u32 VM_FAULT_WRITE = 0x8;
inline constexpr u32 VM_FAULT_HWPOISON = 0x10;
inline constexpr u32 VM_FAULT_HWPOISON_LARGE = 0x20;
inline constexpr u32 VM_FAULT_NOPAGE = 0x100;
inline constexpr u32 VM_FAULT_LOCKED = 0x200;
inline constexpr u32 VM_FAULT_RETRY = 0x400;
inline constexpr u32 VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE;

// What a fault asks of an area's fault operation, and its answer.
struct vm_fault {
  u32 flags;            // FAULT_FLAG_*
  u32 pgoff;            // page offset in the area's backing
  u32 virtual_address;  // faulting user address, page aligned
  page* page;           // the result, referenced
};

// The operations of an area; an empty slot means "not supported".
struct vm_operations_struct {
  void (*open)(vm_area_struct* area);
  void (*close)(vm_area_struct* area);
  int (*fault)(vm_area_struct* vma, vm_fault* vmf);
  int (*page_mkwrite)(vm_area_struct* vma, vm_fault* vmf);
  int (*access)(vm_area_struct* vma, u32 addr, void* buf, int len, int write);
  int (*remap_pages)(vm_area_struct* vma, u32 addr, u32 size, u32 pgoff);
};

// A memory area of an address space: the page-aligned range [vm_start,
// vm_end) with one set of flags, one protection and one backing.
struct vm_area_struct {
  u32 vm_start;
  u32 vm_end;
  vm_area_struct* vm_next;
  vm_area_struct* vm_prev;
  rb_node vm_rb;
  u32 rb_subtree_gap;  // largest free gap before any area of this subtree
  mm_struct* vm_mm;
  u32 vm_page_prot;
  u32 vm_flags;
  union {
    struct {
      rb_node rb;
      u32 rb_subtree_last;
    } linear;
    list_head nonlinear;
  } shared;
  list_head anon_vma_chain;   // its anon_vma_chain links, newest first
  struct anon_vma* anon_vma;  // its own anon_vma, none before the first anonymous page
  const vm_operations_struct* vm_ops;
  u32 vm_pgoff;  // page offset of vm_start in the backing
  file* vm_file;
  void* vm_private_data;
};

inline u32 vma_pages(const vm_area_struct* vma) { return (vma->vm_end - vma->vm_start) >> 12; }

}  // namespace zelvo
