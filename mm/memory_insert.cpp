// Mapping a kernel page into a user area (for drivers that share buffers
// with user programs): the page keeps its owner and is mapped like a file
// page of the area.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

int insert_page(vm_area_struct* vma, u32 addr, page* pg, u32 prot) {
  if (PageAnon(pg)) return -EINVAL;
  if (flush_data_cache_page) flush_data_cache_page(to_kaddr(page_address(pg)));
  mm_struct* mm = vma->vm_mm;
  u32* dir = pgd_offset(mm->pgd, addr);
  if (pgd_none(*dir) && __pte_alloc(mm, vma, dir, addr)) return -ENOMEM;
  spin_lock(&mm->page_table_lock);
  pte_t* pte = pte_offset_map(dir, addr);
  int ret = -EBUSY;
  if (pte_is_none(*pte)) {
    get_page(pg);
    inc_mm_counter(mm, MM_FILEPAGES);
    page_add_file_rmap(pg);
    set_pte(pte, pfn_pte_prot(page_to_pfn(pg), prot));
    ret = 0;
  }
  spin_unlock(&mm->page_table_lock);
  return ret;
}

}  // namespace

int vm_insert_page(vm_area_struct* vma, u32 addr, page* pg) {
  if (addr < vma->vm_start || addr >= vma->vm_end) return -EFAULT;
  if (!page_count(pg)) return -EINVAL;
  if (!(vma->vm_flags & VM_MIXEDMAP)) {
    BUG_ON(vma->vm_flags & VM_PFNMAP);
    vma->vm_flags |= VM_MIXEDMAP;
  }
  return insert_page(vma, addr, pg, vma->vm_page_prot);
}

}  // namespace zelvo
