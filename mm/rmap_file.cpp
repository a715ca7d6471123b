// Reverse mapping of page-cache pages: the areas that map a file page are
// found through the mapping's interval tree of shared linear areas.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>

namespace zelvo {

namespace {

// Write-protects and cleans the entry of pg in one shared area; 1 if it
// was writable or dirty.
int page_mkclean_one(page* pg, vm_area_struct* vma) {
  mm_struct* mm = vma->vm_mm;
  u32 address = vma_address(pg, vma);
  if (address < vma->vm_start || address >= vma->vm_end) return 0;
  u32* dir = pgd_offset(mm->pgd, address);
  if (pgd_none(*dir)) return 0;
  int ret = 0;
  spin_lock(&mm->page_table_lock);
  pte_t* pte = pte_offset_map(dir, address);
  pte_t entry = *pte;
  if (pte_is_present(entry) && pte_frame(entry) == page_to_pfn(pg) && (pte_dirty(entry) || pte_write(entry))) {
    flush_cache_page(vma, address, pte_frame(entry));
    pte_clear(pte);
    flush_tlb_page(vma, address);
    set_pte(pte, pte_mkclean(pte_wrprotect(entry)));
    ret = 1;
  }
  spin_unlock(&mm->page_table_lock);
  return ret;
}

}  // namespace

int page_mkclean(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  if (!mapping || !page_mapped(pg)) return 0;
  int ret = 0;
  mutex_lock(&mapping->i_mmap_mutex);
  for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->i_mmap, pg->index, pg->index); vma;
       vma = vma_interval_tree_iter_next(vma, pg->index, pg->index)) {
    if (vma->vm_flags & VM_SHARED) ret += page_mkclean_one(pg, vma);
  }
  mutex_unlock(&mapping->i_mmap_mutex);
  return ret > 0;
}

}  // namespace zelvo
