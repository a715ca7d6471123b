// Copies of areas at a new place (the move of a mapping), and whether a
// shared writable area must start write-protected.
#include <zelvo/file.h>
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {

vm_area_struct* copy_vma(vm_area_struct** vmap, u32 addr, u32 len, u32 pgoff, bool* need_rmap_locks) {
  vm_area_struct* vma = *vmap;
  mm_struct* mm = vma->vm_mm;
  // A private anonymous area without pages yet may merge with its new
  // neighbours when its offset follows the address.
  if (!vma->vm_file && !vma->anon_vma) pgoff = addr >> 12;
  vm_area_struct* prev;
  rb_node** rb_link;
  rb_node* rb_parent;
  if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) return nullptr;
  vm_area_struct* merged =
      vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
  if (merged) {
    // The source may have merged into the copy.
    if (vma->vm_start >= merged->vm_start && vma->vm_start < merged->vm_end) *vmap = vma = merged;
    *need_rmap_locks = merged->vm_pgoff <= vma->vm_pgoff;
    return merged;
  }
  vm_area_struct* fresh = vm_area_alloc_zeroed();
  if (!fresh) return nullptr;
  *fresh = *vma;
  fresh->vm_start = addr;
  fresh->vm_end = addr + len;
  fresh->vm_pgoff = pgoff;
  INIT_LIST_HEAD(&fresh->anon_vma_chain);
  if (anon_vma_clone(fresh, vma)) {
    vm_area_free(fresh);
    return nullptr;
  }
  if (fresh->vm_file) get_file(fresh->vm_file);  // vma_link puts it in the mapping's tree
  if (fresh->vm_ops && fresh->vm_ops->open) fresh->vm_ops->open(fresh);
  vma_link(mm, fresh, prev, rb_link, rb_parent);
  *need_rmap_locks = false;
  return fresh;
}

bool vma_wants_writenotify(const vm_area_struct* vma) {
  u32 vm_flags = vma->vm_flags;
  if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED)) return false;
  if (vma->vm_ops && vma->vm_ops->page_mkwrite) return true;
  // A protection the driver set differently (uncached, say) is kept.
  if (vma->vm_page_prot != vm_get_page_prot(vm_flags & ~VM_SHARED) &&
      vma->vm_page_prot != vm_get_page_prot(vm_flags))
    return false;
  if (vm_flags & VM_PFNMAP) return false;
  // Dirty accounting of shared file pages comes with the page cache and its
  // backing devices; until then no mapping accounts dirty pages.
  return false;
}

}  // namespace zelvo
