// The kernel's page table for mapped kernel space (0xC0000000 up): a page
// directory of 1024 slots of 4 MB, each the kernel address of a table of
// 1024 32-bit entries, or of the shared empty table.
#pragma once

#include <asm/pgtable-bits.h>
#include <zelvo/types.h>

namespace zelvo {

// The protection of ordinary kernel pages.
inline constexpr u32 PAGE_KERNEL = _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED |
                                   _PAGE_GLOBAL | _PAGE_VALID | _PAGE_DIRTY;

inline pte_t pfn_pte(u32 pfn, u32 prot) { return (pfn << _PFN_SHIFT) | prot; }
inline u32 pte_pfn(pte_t pte) { return pte >> _PFN_SHIFT; }
inline bool pte_present(pte_t pte) { return pte & _PAGE_PRESENT; }
// Empty: no bit but the global one.
inline bool pte_none(pte_t pte) { return !(pte & ~_PAGE_GLOBAL); }

// The entry for a kernel address, allocating its table when asked; NULL
// when there is none (or no memory for one).
pte_t* kernel_pte_lookup(u32 addr, bool allocate);
// Stores an entry for a kernel address: the board maps or unmaps the page.
void set_kernel_pte(u32 addr, pte_t* ptep, pte_t pte);
// Clears an entry, keeping the global bit when its even/odd partner is
// global.
void clear_kernel_pte(u32 addr, pte_t* ptep);

}  // namespace zelvo
