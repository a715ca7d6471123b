// The record of one 4 KB frame of RAM.
#pragma once

#include <zelvo/config.h>
#include <zelvo/cpumask.h>
#include <zelvo/list.h>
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

// An address space. Only what the architecture's TLB and page-table code
// uses is declared so far; the memory manager's own fields come with it.
struct mm_struct {
  u32* pgd;               // page directory (1024 entries), in a direct window
  u32 context[NR_CPUS];   // ASID with its generation per CPU, 0 = none yet
  cpumask cpu_vm_mask;    // CPUs on which this address space is active
};

// Flags of a memory area.
inline constexpr u32 VM_READ = 0x1;
inline constexpr u32 VM_WRITE = 0x2;
inline constexpr u32 VM_EXEC = 0x4;
inline constexpr u32 VM_SHARED = 0x8;
inline constexpr u32 VM_GROWSDOWN = 0x100;

// A memory area of an address space: [vm_start, vm_end) with its flags.
struct vm_area_struct {
  mm_struct* vm_mm;
  u32 vm_start;
  u32 vm_end;
  u32 vm_flags;
};

}  // namespace zelvo
