// Allocation of page directories and page tables of address spaces.
#pragma once

#include <asm/pgtable.h>
#include <zelvo/mm_types.h>

namespace zelvo {

// The directory entry of kernel address addr as every address space's
// directory should hold it: the kernel table that maps it, or the invalid
// table when there is none (also for the unmapped segments).
pgd_t kernel_pgd_entry(u32 addr);

// A new directory: the user half empty, the kernel half copied from the
// kernel's tables. Null when no page is free.
u32* pgd_alloc(mm_struct* mm);
void pgd_free(mm_struct* mm, u32* pgd);

// A zeroed page table, or null.
page* pte_alloc_one(mm_struct* mm, u32 address);
void pte_free(mm_struct* mm, page* table);
// Makes a directory entry point at a page table.
void pmd_populate(mm_struct* mm, pgd_t* entry, page* table);

}  // namespace zelvo
