// mincore: which pages of a range are resident, one byte per page.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <zelvo/file.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/swapfile.h>

#include "filemap_internal.h"
#include "mmap_internal.h"

namespace zelvo {

namespace {

// Whether the page cache holds the page at index, up to date. A tmpfs
// file's swap entry is resident while the swap cache holds its page.
u8 mincore_page(address_space* mapping, u32 index) {
  void* entry = find_get_entry(mapping, index);
  if (radix_tree_exceptional_entry(entry)) {
    swap_entry swap = radix_to_swp_entry(entry);
    entry = find_get_page(swap_address_space(swap), swap.val);
  }
  page* pg = static_cast<page*>(entry);
  if (!pg) return 0;
  u8 present = PageUptodate(pg) ? 1 : 0;
  page_cache_release(pg);
  return present;
}

// A page with no entry: in a file area, the file's page at the linear
// offset if the cache holds it; in an anonymous area, not resident.
u8 mincore_unmapped(vm_area_struct* vma, u32 addr) {
  if (!vma->vm_file) return 0;
  return mincore_page(vma->vm_file->f_mapping, linear_page_index(vma, addr));
}

// The entries of one page table over [addr, end).
void mincore_pte_range(vm_area_struct* vma, u32* dir, u32 addr, u32 end, u8* vec) {
  mm_struct* mm = vma->vm_mm;
  spin_lock(&mm->page_table_lock);
  for (; addr != end; addr += PAGE_SIZE, ++vec) {
    pte_t pte = *pte_offset_map(dir, addr);
    if (pte_is_none(pte)) *vec = mincore_unmapped(vma, addr);
    else if (pte_is_present(pte)) *vec = 1;
    // A swap entry: resident while the swap cache holds the page.
    else if (is_swap_pte(pte)) *vec = mincore_page(swap_address_space(pte_to_swp_entry(pte)), pte_to_swp_entry(pte).val);
    // A file offset of a nonlinear area: resident while the file's cache
    // holds that page.
    else if (pte_file(pte) && vma->vm_file) *vec = mincore_page(vma->vm_file->f_mapping, pte_to_pgoff(pte));
    else *vec = 0;
  }
  spin_unlock(&mm->page_table_lock);
}

// Fills vec for up to pages pages from addr, within the area holding addr:
// the pages done, or -ENOMEM when addr is not mapped.
long do_mincore(mm_struct* mm, u32 addr, u32 pages, u8* vec) {
  vm_area_struct* vma = find_vma(mm, addr);
  if (!vma || addr < vma->vm_start) return -ENOMEM;
  u32 end = vma->vm_end;
  if ((end - addr) >> PAGE_SHIFT > pages) end = addr + (pages << PAGE_SHIFT);
  long done = static_cast<long>((end - addr) >> PAGE_SHIFT);
  while (addr != end) {
    u32 next = pgd_addr_end(addr, end);
    u32* dir = pgd_offset(mm->pgd, addr);
    u32 n = (next - addr) >> PAGE_SHIFT;
    if (pgd_none(*dir)) {
      for (u32 i = 0; i < n; ++i) vec[i] = mincore_unmapped(vma, addr + (i << PAGE_SHIFT));
    } else if (pgd_bad(*dir)) {
      pmd_clear_bad(dir);
      for (u32 i = 0; i < n; ++i) vec[i] = mincore_unmapped(vma, addr + (i << PAGE_SHIFT));
    } else {
      mincore_pte_range(vma, dir, addr, next, vec);
    }
    vec += n;
    addr = next;
  }
  return done;
}

}  // namespace

int sys_mincore(u32 start, u32 len, u32 vec) {
  if (start & ~PAGE_MASK) return -EINVAL;
  if (start + len < start || !access_ok(start, len)) return -ENOMEM;
  u32 pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
  if (!access_ok(vec, pages)) return -EFAULT;
  u8* tmp = reinterpret_cast<u8*>(__get_free_page(GFP_USER));
  if (!tmp) return -EAGAIN;
  mm_struct* mm = get_current()->mm;
  long retval = 0;
  while (pages) {
    down_read(&mm->mmap_sem);
    retval = do_mincore(mm, start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
    up_read(&mm->mmap_sem);
    if (retval <= 0) break;
    u32 done = static_cast<u32>(retval);
    if (copy_to_user(vec, tmp, done)) {
      retval = -EFAULT;
      break;
    }
    pages -= done;
    vec += done;
    start += done << PAGE_SHIFT;
    retval = 0;
  }
  free_page(reinterpret_cast<unsigned long>(tmp));
  return static_cast<int>(retval);
}

}  // namespace zelvo
