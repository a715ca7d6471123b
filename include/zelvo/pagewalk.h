// The page-table walker's callback record, filled on the caller's stack.
// Each callback gets the entry it is about, the range [addr, end) it
// covers and the record; pte_hole gets a range without a page table. A
// non-zero return ends the walk with that value.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct mm_struct;

struct mm_walk {
  int (*pgd_entry)(u32* pgd, u32 addr, u32 end, mm_walk* walk);
  int (*pud_entry)(u32* pud, u32 addr, u32 end, mm_walk* walk);
  int (*pmd_entry)(u32* pmd, u32 addr, u32 end, mm_walk* walk);
  int (*pte_entry)(u32* pte, u32 addr, u32 end, mm_walk* walk);
  int (*pte_hole)(u32 addr, u32 end, mm_walk* walk);
  int (*hugetlb_entry)(u32* pte, u32 hmask, u32 addr, u32 end, mm_walk* walk);  // no huge pages: never called
  mm_struct* mm;
  void* private_;
};

// Walks [addr, end) of walk->mm (mmap_sem held): 0, -EINVAL without an
// address space, or the first non-zero callback result.
int walk_page_range(u32 addr, u32 end, mm_walk* walk);

}  // namespace zelvo
