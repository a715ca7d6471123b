// Mapping kernel pages and raw page frames into a user area (for drivers
// that share buffers or device memory with user programs): a page keeps its
// owner and is mapped like a file page of the area; raw frames have no page
// record and are mapped as I/O memory.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {

pte_t* __get_locked_pte(mm_struct* mm, u32 addr, spinlock** ptlp) {
  u32* dir = pgd_offset(mm->pgd, addr);
  if (pgd_none(*dir) && __pte_alloc(mm, nullptr, dir, addr)) return nullptr;
  *ptlp = &mm->page_table_lock;
  spin_lock(*ptlp);
  return pte_offset_map(dir, addr);
}

namespace {

int insert_page(vm_area_struct* vma, u32 addr, page* pg, u32 prot) {
  if (PageAnon(pg)) return -EINVAL;
  if (flush_data_cache_page) flush_data_cache_page(to_kaddr(page_address(pg)));
  mm_struct* mm = vma->vm_mm;
  spinlock* ptl;
  pte_t* pte = __get_locked_pte(mm, addr, &ptl);
  if (!pte) return -ENOMEM;
  int ret = -EBUSY;
  if (pte_is_none(*pte)) {
    get_page(pg);
    inc_mm_counter(mm, MM_FILEPAGES);
    page_add_file_rmap(pg);
    set_pte(pte, pfn_pte_prot(page_to_pfn(pg), prot));
    ret = 0;
  }
  spin_unlock(ptl);
  return ret;
}

// Sets the empty entries of [addr, end) inside one page table to
// consecutive frames from pfn.
int remap_pte_range(mm_struct* mm, vm_area_struct* vma, u32* dir, u32 addr, u32 end, u32 pfn, u32 prot) {
  if (pgd_none(*dir) && __pte_alloc(mm, vma, dir, addr)) return -ENOMEM;
  spin_lock(&mm->page_table_lock);
  pte_t* pte = pte_offset_map(dir, addr);
  for (; addr != end; addr += PAGE_SIZE, ++pte, ++pfn) {
    BUG_ON(!pte_is_none(*pte));
    set_pte(pte, pfn_pte_prot(pfn, prot));
  }
  spin_unlock(&mm->page_table_lock);
  return 0;
}

// Maps one raw frame at addr: no page record is referenced or counted.
int insert_pfn(vm_area_struct* vma, u32 addr, u32 pfn, u32 prot) {
  spinlock* ptl;
  pte_t* pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
  if (!pte) return -ENOMEM;
  int ret = -EBUSY;
  if (pte_is_none(*pte)) {
    pte_t entry = pfn_pte_prot(pfn, prot);
    set_pte(pte, entry);
    __update_tlb(vma, addr, entry);
    ret = 0;
  }
  spin_unlock(ptl);
  return ret;
}

}  // namespace

int vm_insert_pfn(vm_area_struct* vma, u32 addr, u32 pfn) {
  // Raw frames go into areas made for them, and a private area that may
  // become writable cannot tell its copies from the frames.
  u32 kind = vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP);
  BUG_ON(kind == 0 || kind == (VM_PFNMAP | VM_MIXEDMAP));
  BUG_ON((vma->vm_flags & VM_PFNMAP) && (vma->vm_flags & (VM_MAYWRITE | VM_SHARED)) == VM_MAYWRITE);
  BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
  if (addr < vma->vm_start || addr >= vma->vm_end) return -EFAULT;
  return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int vm_insert_mixed(vm_area_struct* vma, u32 addr, u32 pfn) {
  BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
  if (addr < vma->vm_start || addr >= vma->vm_end) return -EFAULT;
  if (pfn_valid(pfn)) return insert_page(vma, addr, pfn_to_page(pfn), vma->vm_page_prot);
  return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int vm_iomap_memory(vm_area_struct* vma, u32 start, u32 len) {
  if (start + len < start) return -EINVAL;
  len += start & (PAGE_SIZE - 1);
  u32 pfn = start >> PAGE_SHIFT;
  u32 pages = static_cast<u32>((static_cast<u64>(len) + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (pfn + pages < pfn) return -EINVAL;
  if (vma->vm_pgoff > pages) return -EINVAL;
  pfn += vma->vm_pgoff;
  pages -= vma->vm_pgoff;
  u32 vm_len = vma->vm_end - vma->vm_start;
  if ((vm_len >> PAGE_SHIFT) > pages) return -EINVAL;
  return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

int remap_pfn_range(vm_area_struct* vma, u32 addr, u32 pfn, u32 size, u32 prot) {
  u32 end = addr + PAGE_ALIGN(size);
  // A private area that may become writable must be mapped whole, and its
  // page offset records the first frame: copied pages then differ from the
  // raw frames by their position.
  if ((vma->vm_flags & (VM_MAYWRITE | VM_SHARED)) == VM_MAYWRITE) {
    if (addr != vma->vm_start || end != vma->vm_end) return -EINVAL;
    vma->vm_pgoff = pfn;
  }
  vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  BUG_ON(addr >= end);
  mm_struct* mm = vma->vm_mm;
  flush_cache_range(vma, addr, end);
  while (addr != end) {
    u32 next = pgd_addr_end(addr, end);
    int err = remap_pte_range(mm, vma, pgd_offset(mm->pgd, addr), addr, next, pfn, prot);
    if (err) return err;
    pfn += (next - addr) >> PAGE_SHIFT;
    addr = next;
  }
  return 0;
}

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
