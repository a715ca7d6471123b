// The remap_file_pages call: the pages of a shared file area may be placed
// at any address of it. Such an area is nonlinear: it leaves its file's
// interval tree for the file's nonlinear list, and each of its page-table
// slots may hold the file offset of the page to read in on the next fault.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zelvo/fremap.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/swapfile.h>
#include <zelvo/writeback.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

// File offsets must fit the file form of a page-table entry.
constexpr u32 FILE_PTE_OFFSET_LIMIT = 1u << PTE_FILE_MAX_BITS;

// Empties one slot (page_table_lock held): a mapped page loses this
// mapping, a swap entry its reference.
void zap_pte(mm_struct* mm, vm_area_struct* vma, u32 addr, pte_t* ptep) {
  pte_t pte = *ptep;
  if (pte_is_none(pte)) return;
  if (pte_is_present(pte)) {
    flush_cache_page(vma, addr, pte_frame(pte));
    ptep_clear_flush(vma, addr, ptep);
    if (page* pg = vm_normal_page(vma, addr, pte)) {
      if (pte_dirty(pte)) set_page_dirty(pg);
      page_remove_rmap(pg);
      put_page(pg);
      update_hiwater_rss(mm);
      dec_mm_counter(mm, MM_FILEPAGES);
    }
    return;
  }
  if (is_swap_pte(pte)) {
    free_swap_and_cache(pte_to_swp_entry(pte));
    dec_mm_counter(mm, MM_SWAPENTS);
  }
  pte_clear(ptep);
}

// Turns a linear area into a nonlinear one (mmap_sem held for writing).
void make_nonlinear(vm_area_struct* vma) {
  address_space* mapping = vma->vm_file->f_mapping;
  mutex_lock(&mapping->i_mmap_mutex);
  vma_file_tree_remove(vma, mapping);
  vma->vm_flags |= VM_NONLINEAR;
  vma_file_tree_insert(vma, mapping);
  mutex_unlock(&mapping->i_mmap_mutex);
}

}  // namespace

int generic_file_remap_pages(vm_area_struct* vma, u32 addr, u32 size, u32 pgoff) {
  mm_struct* mm = vma->vm_mm;
  for (u32 end = addr + size; addr != end; addr += PAGE_SIZE, ++pgoff) {
    u32* dir = pgd_offset(mm->pgd, addr);
    if (pgd_none(*dir) && __pte_alloc(mm, vma, dir, addr)) return -ENOMEM;
    spin_lock(&mm->page_table_lock);
    pte_t* ptep = pte_offset_map(dir, addr);
    zap_pte(mm, vma, addr, ptep);
    set_pte(ptep, pgoff_to_pte(pgoff));
    spin_unlock(&mm->page_table_lock);
  }
  return 0;
}

int sys_remap_file_pages(u32 start, u32 size, u32 prot, u32 pgoff, u32 flags) {
  if (prot) return -EINVAL;
  start &= PAGE_MASK;
  size &= PAGE_MASK;
  if (!size || start + size <= start) return -EINVAL;
  u32 pages = size >> PAGE_SHIFT;
  if (pgoff + pages < pgoff || pgoff + pages >= FILE_PTE_OFFSET_LIMIT) return -EINVAL;

  mm_struct* mm = get_current()->mm;
  bool writing = false;
  u32 vm_flags = 0;
  int err;
  down_read(&mm->mmap_sem);
  for (;;) {
    err = -EINVAL;
    vm_area_struct* vma = find_vma(mm, start);
    if (!vma || !(vma->vm_flags & VM_SHARED) || !vma->vm_ops || !vma->vm_ops->remap_pages) break;
    if (start < vma->vm_start || start + size > vma->vm_end) break;
    vm_flags = vma->vm_flags;
    bool convert = !(vma->vm_flags & VM_NONLINEAR);
    if (convert) {
      // The swap-out cursor of nonlinear areas lives there.
      if (vma->vm_private_data) break;
      if (pgoff == linear_page_index(vma, start)) {
        err = 0;
        break;
      }
    }
    if (!writing && (convert || (vma->vm_flags & VM_LOCKED))) {
      up_read(&mm->mmap_sem);
      down_write(&mm->mmap_sem);
      writing = true;
      continue;
    }
    if (convert) {
      file* f = vma->vm_file;
      if (f->f_mapping->bdi && bdi_cap_account_dirty(f->f_mapping->bdi)) {
        // Dirty pages are tracked through the write-protected entries of
        // linear areas only: place the pages by a new linear mapping.
        get_file(f);
        u32 addr = mmap_region(f, start, size, vma->vm_flags, pgoff);
        fput(f);
        err = IS_ERR_VALUE(addr) ? static_cast<int>(addr) : 0;
        break;
      }
      make_nonlinear(vma);
    }
    if (vma->vm_flags & VM_LOCKED) {
      // The pages leaving the range are munlocked; the area stays locked.
      u32 saved = vma->vm_flags;
      munlock_vma_pages_range(vma, start, start + size);
      vma->vm_flags = saved;
    }
    err = vma->vm_ops->remap_pages(vma, start, size, pgoff);
    break;
  }
  if (writing) up_write(&mm->mmap_sem);
  else up_read(&mm->mmap_sem);
  if (!err && ((vm_flags & VM_LOCKED) || !(flags & MAP_NONBLOCK))) mm_populate(start, size);
  return err;
}

}  // namespace zelvo
