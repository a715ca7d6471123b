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

}  // namespace zelvo
