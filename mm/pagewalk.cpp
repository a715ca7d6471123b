// Walking an address space's two-level page table: the generic walker with
// its callback record, and the walk that visits (and allocates) the entry
// slot of every page of a range.
#include <asm/kpgtable.h>
#include <asm/pgtable.h>
#include <zelvo/mm.h>
#include <zelvo/pagewalk.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

// One directory slot's range [addr, end): its callbacks in order, then each
// entry, or the hole when the slot has no table.
int walk_slot(u32* dir, u32 addr, u32 end, mm_walk* walk) {
  if (walk->pgd_entry) {
    if (int err = walk->pgd_entry(dir, addr, end, walk)) return err;
  }
  if (walk->pud_entry) {
    if (int err = walk->pud_entry(dir, addr, end, walk)) return err;
  }
  if (!walk->pmd_entry && !walk->pte_entry) return 0;
  if (pgd_none(*dir)) return walk->pte_hole ? walk->pte_hole(addr, end, walk) : 0;
  if (walk->pmd_entry) {
    if (int err = walk->pmd_entry(dir, addr, end, walk)) return err;
  }
  if (!walk->pte_entry) return 0;
  if (pgd_bad(*dir)) {
    pmd_clear_bad(dir);
    return walk->pte_hole ? walk->pte_hole(addr, end, walk) : 0;
  }
  pte_t* pte = pte_offset_map(dir, addr);
  for (; addr != end; addr += PAGE_SIZE, ++pte) {
    if (int err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk)) return err;
  }
  return 0;
}

}  // namespace

int walk_page_range(u32 addr, u32 end, mm_walk* walk) {
  if (addr >= end) return 0;
  if (!walk->mm) return -EINVAL;
  while (addr < end) {
    u32 next = pgd_addr_end(addr, end);
    // Raw frame areas have no page records behind their entries: they are
    // stepped over whole.
    vm_area_struct* vma = find_vma(walk->mm, addr);
    if (vma && vma->vm_start <= addr && (vma->vm_flags & VM_PFNMAP)) {
      if (vma->vm_end >= end) return 0;
      addr = vma->vm_end;
      continue;
    }
    if (int err = walk_slot(pgd_offset(walk->mm->pgd, addr), addr, next, walk)) return err;
    addr = next;
  }
  return 0;
}

int apply_to_page_range(mm_struct* mm, u32 addr, u32 size, pte_fn_t fn, void* data) {
  BUG_ON(!size);
  u32 end = addr + size;
  BUG_ON(end <= addr);
  bool kernel = mm == &init_mm;
  do {
    u32 next = pgd_addr_end(addr, end);
    if (kernel) {
      for (; addr != next; addr += PAGE_SIZE) {
        pte_t* pte = kernel_pte_lookup(addr, true);
        if (!pte) return -ENOMEM;
        page* table = virt_to_page(from_kaddr(to_kaddr(pte) & PAGE_MASK));
        if (int err = fn(pte, table, addr, data)) return err;
      }
      continue;
    }
    u32* dir = pgd_offset(mm->pgd, addr);
    if (pgd_none(*dir) && __pte_alloc(mm, nullptr, dir, addr)) return -ENOMEM;
    page* table = virt_to_page(from_kaddr(*dir));
    spin_lock(&mm->page_table_lock);
    pte_t* pte = pte_offset_map(dir, addr);
    int err = 0;
    for (; addr != next; addr += PAGE_SIZE, ++pte) {
      err = fn(pte, table, addr, data);
      if (err) break;
    }
    spin_unlock(&mm->page_table_lock);
    if (err) return err;
  } while (addr != end);
  return 0;
}

}  // namespace zelvo
