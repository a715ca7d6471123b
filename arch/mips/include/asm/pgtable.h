// Two-level page tables of address spaces: a directory of 1024 entries, one
// per 4 MB, each the kernel address of a table of 1024 entries or of the
// shared all-empty invalid_pte_table. The TLB handlers walk these tables
// with the CPU's pgd_current word, so every address in them is a 32-bit
// kernel address in a direct window.
#pragma once

#include <asm/kpgtable.h>
#include <asm/pgtable-bits.h>
#include <zelvo/config.h>
#include <zelvo/kseg0.h>
#include <asm/linkage.h>

namespace zelvo {

// A directory entry: the kernel address of a page table.
using pgd_t = u32;

inline constexpr u32 PGDIR_SHIFT = 22;
inline constexpr u32 PGDIR_SIZE = 1u << PGDIR_SHIFT;
inline constexpr u32 PTRS_PER_PGD = 1024;
inline constexpr u32 PTRS_PER_PTE = 1024;
inline constexpr u32 USER_PTRS_PER_PGD = 512;

inline u32 pgd_index(u32 addr) { return addr >> PGDIR_SHIFT; }
inline u32 pte_index(u32 addr) { return (addr >> 12) & (PTRS_PER_PTE - 1); }

struct pte_table {
  pte_t entries[PTRS_PER_PTE];
};

// The shared table with no entry set.
extern KSEG0_OBJECT_ALIGNED(pte_table, invalid_pte_table, 4096) ASM_NAME(invalid_pte_table);

// The directory each CPU's TLB refill walks: the one of the address space
// that runs there.
struct pgd_current_array {
  u32 pgd[NR_CPUS];
};
extern KSEG0_OBJECT(pgd_current_array, pgd_current) ASM_NAME(pgd_current);

// Page protections of new mappings, by (shared, exec, write, read) bits.
extern u32 protection_map[16];

// Sets the 512 user entries of a new directory to the invalid table.
void pgd_init(pgd_t* page);

// A directory entry is empty when it points at the invalid table.
inline bool pgd_none(pgd_t entry) { return entry == invalid_pte_table.kaddr(); }

// The entry for addr in the directory, or null when its table is absent.
inline pte_t* pte_offset(const pgd_t* pgd, u32 addr) {
  pgd_t entry = pgd[pgd_index(addr)];
  if (pgd_none(entry)) return nullptr;
  return &from_kaddr<pte_table>(entry)->entries[pte_index(addr)];
}

// A directory entry with any of its low 12 bits set is corrupt.
inline bool pgd_bad(pgd_t entry) { return entry & 0xfffu; }
// The directory slot of addr.
inline pgd_t* pgd_offset(u32* pgd, u32 addr) { return &pgd[pgd_index(addr)]; }
// The entry for addr in the table a (present, sound) directory entry holds.
inline pte_t* pte_offset_map(const pgd_t* entry, u32 addr) {
  return &from_kaddr<pte_table>(*entry)->entries[pte_index(addr)];
}
// The next 4 MB boundary after addr, or end when that comes first.
inline u32 pgd_addr_end(u32 addr, u32 end) {
  u32 boundary = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
  return boundary - 1 < end - 1 ? boundary : end;
}

// ---- User page-table entries, in the layout the boot CPU uses -----------

inline u32 pte_frame(pte_t pte) { return pte >> current_pte_layout().pfn_shift; }
inline pte_t pfn_pte_prot(u32 pfn, u32 prot) { return (pfn << current_pte_layout().pfn_shift) | prot; }
inline bool pte_is_present(pte_t pte) { return pte & current_pte_layout().present; }
inline bool pte_is_none(pte_t pte) { return !(pte & ~current_pte_layout().global); }
inline bool pte_write(pte_t pte) { return pte & current_pte_layout().write; }
inline bool pte_dirty(pte_t pte) { return pte & current_pte_layout().modified; }
inline bool pte_young(pte_t pte) { return pte & current_pte_layout().accessed; }
// Whether loads may use the page (the hardware's valid bit follows it).
inline bool pte_readable(pte_t pte) {
  return cpu_has_rixi() ? !(pte & _PAGE_RIXI_NO_READ) : (pte & _PAGE_READ) != 0;
}

// The hardware dirty bit (write enable) follows write and modified; the
// hardware valid bit follows read and accessed, so that the first write and
// the first access of a page fault and are recorded.
inline pte_t pte_mkwrite(pte_t pte) {
  const pte_layout& l = current_pte_layout();
  pte |= l.write;
  if (pte & l.modified) pte |= l.dirty;
  return pte;
}
inline pte_t pte_wrprotect(pte_t pte) {
  const pte_layout& l = current_pte_layout();
  return pte & ~(l.write | l.dirty);
}
inline pte_t pte_mkdirty(pte_t pte) {
  const pte_layout& l = current_pte_layout();
  pte |= l.modified;
  if (pte & l.write) pte |= l.dirty;
  return pte;
}
inline pte_t pte_mkclean(pte_t pte) {
  const pte_layout& l = current_pte_layout();
  return pte & ~(l.modified | l.dirty);
}
inline pte_t pte_mkyoung(pte_t pte) {
  const pte_layout& l = current_pte_layout();
  pte |= l.accessed;
  if (pte_readable(pte)) pte |= l.valid;
  return pte;
}
inline pte_t pte_mkold(pte_t pte) {
  const pte_layout& l = current_pte_layout();
  return pte & ~(l.accessed | l.valid);
}

// An entry with a new protection: the frame, the accessed and modified
// state and the caching attribute stay; the hardware valid and dirty bits
// are derived again from the new read and write permissions.
inline pte_t pte_modify(pte_t pte, u32 newprot) {
  const pte_layout& l = current_pte_layout();
  u32 cache_mask = 7u << l.cache_shift;
  u32 keep = (~0u << l.pfn_shift) | l.accessed | l.modified | cache_mask;
  pte_t n = (pte & keep) | (newprot & ~(cache_mask | l.valid | l.dirty | l.accessed | l.modified));
  if (n & l.accessed) n = pte_mkyoung(n);
  if (n & l.modified) n = pte_mkdirty(n);
  return n;
}

// Stores an entry; a global entry makes its empty even/odd partner global
// too, as both halves of a TLB pair must agree on the global bit.
inline void set_pte(pte_t* ptep, pte_t pte) {
  *ptep = pte;
  u32 global = current_pte_layout().global;
  if (pte & global) {
    pte_t* buddy = reinterpret_cast<pte_t*>(reinterpret_cast<uintptr_t>(ptep) ^ sizeof(pte_t));
    if (pte_is_none(*buddy)) *buddy |= global;
  }
}
// Clears an entry, keeping the global bit when its partner is global.
inline void pte_clear(pte_t* ptep) {
  u32 global = current_pte_layout().global;
  const pte_t* buddy = reinterpret_cast<const pte_t*>(reinterpret_cast<uintptr_t>(ptep) ^ sizeof(pte_t));
  *ptep = (*buddy & global) ? global : 0;
}

// The kernel's own directory (of init_mm): its user half is empty; set up
// by pagetable_init.
struct pgd_page {
  pgd_t entries[PTRS_PER_PGD];
};
extern KSEG0_OBJECT_ALIGNED(pgd_page, swapper_pg_dir, 4096) ASM_NAME(swapper_pg_dir);
// Points every entry of swapper_pg_dir at the invalid table.
void pagetable_init();

}  // namespace zelvo

namespace zelvo {

// The user address-space layout: user addresses lie below TASK_SIZE; the
// legacy (bottom-up) mapping base is a third of it; the top-down base keeps
// a gap of the stack limit, between 128 MB and five sixths of the space,
// below the end; the initial stack sits at the top.
inline constexpr u32 TASK_SIZE = 0x7fff8000u;
inline constexpr u32 TASK_UNMAPPED_BASE = 0x2aaa8000u;
inline constexpr u32 MMAP_MIN_GAP = 0x8000000u;
inline constexpr u32 MMAP_MAX_GAP = 0x6aaa4000u;
inline constexpr u32 STACK_TOP = TASK_SIZE;
// Mapped kernel space as the fault handler tests it (inclusive bounds).
inline constexpr u32 VMALLOC_START = 0xe0000000u;
inline constexpr u32 VMALLOC_FAULT_END = 0xfffcd000u;

struct mm_struct;
struct file;

// The layout hooks a program's address space gets when it is loaded.
u32 arch_get_unmapped_area_common(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags, int direction);
u32 arch_get_unmapped_area(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags);
u32 arch_get_unmapped_area_topdown(file* filp, u32 addr, u32 len, u32 pgoff, u32 flags);
void arch_pick_mmap_layout(mm_struct* mm);
// A randomised heap start at or above mm->brk.
u32 arch_randomize_brk(mm_struct* mm);

}  // namespace zelvo
