// Fork's copy of an area's page tables: private writable pages become
// read-only in both address spaces, so that the first write copies them.
#include <asm/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/swapfile.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

// Copies one present entry; returns the rss counter it adds to, or -1.
int copy_one_pte(mm_struct* src_mm, vm_area_struct* vma, pte_t* dst, pte_t* src, u32 addr) {
  pte_t pte = *src;
  if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE && pte_write(pte)) {
    *src = pte_wrprotect(pte);
    pte = *src;
  }
  if (vma->vm_flags & VM_SHARED) pte = pte_mkclean(pte);
  pte = pte_mkold(pte);
  int counter = -1;
  page* pg = vm_normal_page(vma, addr, pte);
  if (pg) {
    get_page(pg);
    __atomic_add_fetch(&pg->_mapcount, 1, __ATOMIC_RELAXED);
    counter = PageAnon(pg) ? MM_ANONPAGES : MM_FILEPAGES;
  }
  (void)src_mm;
  set_pte(dst, pte);
  return counter;
}

int copy_pte_range(mm_struct* dst_mm, mm_struct* src_mm, u32* dst_dir, u32* src_dir, vm_area_struct* vma, u32 addr,
                   u32 end) {
  do {
    if (pgd_none(*dst_dir) && __pte_alloc(dst_mm, vma, dst_dir, addr)) return -ENOMEM;
    long rss[NR_MM_COUNTERS] = {};
    int progress = 0;
    bool failed = false;
    spin_lock(&dst_mm->page_table_lock);
    if (src_mm != dst_mm) spin_lock(&src_mm->page_table_lock);
    pte_t* dst = pte_offset_map(dst_dir, addr);
    pte_t* src = pte_offset_map(src_dir, addr);
    do {
      // Yield every 32 units of work when a reschedule is due.
      if (progress >= 32) {
        progress = 0;
        if (need_resched()) break;
      }
      if (pte_is_none(*src)) {
        progress++;
        continue;
      }
      if (!pte_is_present(*src)) {
        // A swap entry: the child is one more user of the slot.
        if (is_swap_pte(*src) && swap_duplicate(pte_to_swp_entry(*src)) < 0) {
          failed = true;
          break;
        }
        if (is_swap_pte(*src)) {
          rss[MM_SWAPENTS]++;
          spin_lock(&mmlist_lock);
          if (list_empty(&dst_mm->swap_mm_link)) list_add(&dst_mm->swap_mm_link, &src_mm->swap_mm_link);
          spin_unlock(&mmlist_lock);
        }
        set_pte(dst, *src);
        progress += 8;
        continue;
      }
      int counter = copy_one_pte(src_mm, vma, dst, src, addr);
      if (counter >= 0) rss[counter]++;
      progress += 8;
    } while (dst++, src++, addr += PAGE_SIZE, addr != end);
    if (src_mm != dst_mm) spin_unlock(&src_mm->page_table_lock);
    for (int i = 0; i < NR_MM_COUNTERS; ++i) add_mm_counter(dst_mm, i, rss[i]);
    spin_unlock(&dst_mm->page_table_lock);
    if (failed) return -ENOMEM;
    cond_resched();
  } while (addr != end);
  return 0;
}

}  // namespace

int copy_page_range(mm_struct* dst_mm, mm_struct* src_mm, vm_area_struct* vma) {
  // Areas that refault from their file need no copy.
  if (!(vma->vm_flags & (VM_HUGETLB | VM_NONLINEAR | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma) return 0;
  u32 addr = vma->vm_start, end = vma->vm_end;
  u32* src_dir = pgd_offset(src_mm->pgd, addr);
  u32* dst_dir = pgd_offset(dst_mm->pgd, addr);
  do {
    u32 next = pgd_addr_end(addr, end);
    if (pgd_none(*src_dir)) {
    } else if (pgd_bad(*src_dir)) {
      pmd_clear_bad(src_dir);
    } else if (copy_pte_range(dst_mm, src_mm, dst_dir, src_dir, vma, addr, next)) {
      return -ENOMEM;
    }
    addr = next;
  } while (dst_dir++, src_dir++, addr != end);
  // The parent's entries lost write permission: its TLB must forget them.
  if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) flush_tlb_mm(src_mm);
  return 0;
}

}  // namespace zelvo
