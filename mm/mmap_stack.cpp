// Growth of downward stacks on faults below them.
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {


int expand_downwards(vm_area_struct* vma, u32 address) {
  if (anon_vma_prepare(vma)) return -ENOMEM;
  address &= PAGE_MASK;
  int error = security_mmap_addr(address);
  if (error) return error;
  mm_struct* mm = vma->vm_mm;
  struct anon_vma* root = vma->anon_vma->root;
  down_write(&root->rwsem);
  if (address < vma->vm_start) {
    u32 grow = (vma->vm_start - address) >> 12;
    u32 size = vma->vm_end - address;
    error = -ENOMEM;
    if (grow <= vma->vm_pgoff && may_expand_vm(mm, grow) && size <= rlimit_stack() &&
        (!(vma->vm_flags & VM_LOCKED) || u64{mm->locked_vm} + grow <= (rlimit_memlock() >> 12) ||
         capable(CAP_IPC_LOCK)) &&
        !security_vm_enough_memory_mm(mm, grow)) {
      if (vma->vm_flags & VM_LOCKED) mm->locked_vm += grow;
      vm_stat_account(mm, vma->vm_flags, vma->vm_file, grow);
      // Faulting threads hold mmap_sem only for reading: the tree update is
      // serialised by the page-table lock.
      spin_lock(&mm->page_table_lock);
      for (list_head* pos = vma->anon_vma_chain.next; pos != &vma->anon_vma_chain; pos = pos->next) {
        anon_vma_chain* avc = list_entry(pos, anon_vma_chain, same_vma);
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
      }
      vma->vm_start = address;
      vma->vm_pgoff -= grow;
      for (list_head* pos = vma->anon_vma_chain.next; pos != &vma->anon_vma_chain; pos = pos->next) {
        anon_vma_chain* avc = list_entry(pos, anon_vma_chain, same_vma);
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
      }
      vma_gap_update(vma);
      spin_unlock(&mm->page_table_lock);
      error = 0;
    }
  } else {
    error = 0;
  }
  up_write(&root->rwsem);
  return error;
}

int expand_stack(vm_area_struct* vma, u32 address) {
  address &= PAGE_MASK;
  vm_area_struct* prev = vma->vm_prev;
  if (prev && prev->vm_end == address && !(prev->vm_flags & VM_GROWSDOWN)) return -ENOMEM;
  return expand_downwards(vma, address);
}

vm_area_struct* find_extend_vma(mm_struct* mm, u32 addr) {
  addr &= PAGE_MASK;
  vm_area_struct* vma = find_vma(mm, addr);
  if (!vma) return nullptr;
  if (vma->vm_start <= addr) return vma;
  if (!(vma->vm_flags & VM_GROWSDOWN)) return nullptr;
  u32 start = vma->vm_start;
  if (expand_stack(vma, addr)) return nullptr;
  if (vma->vm_flags & VM_LOCKED)
    __get_user_pages(get_current(), mm, addr, (start - addr) >> 12, FOLL_TOUCH | FOLL_MLOCK, nullptr, nullptr,
                     nullptr);
  return vma;
}

}  // namespace zelvo
