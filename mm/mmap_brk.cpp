// The program break: the heap area grown and shrunk by brk, and the fixed
// anonymous mappings of program loaders.
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {


namespace {

u32 err(int e) { return static_cast<u32>(e); }

}  // namespace

u32 do_brk(u32 addr, u32 len) {
  mm_struct* mm = get_current()->mm;
  len = PAGE_ALIGN(len);
  if (!len) return addr;
  u32 flags = VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->default_flags;
  u32 error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
  if (error & ~PAGE_MASK) return error;
  if (mm->default_flags & VM_LOCKED) {
    u64 locked = u64{mm->locked_vm} + (len >> 12);
    if (locked > (rlimit_memlock() >> 12) && !capable(CAP_IPC_LOCK)) return err(-EAGAIN);
  }
  vm_area_struct* prev;
  rb_node** rb_link;
  rb_node* rb_parent;
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    if (do_munmap(mm, addr, len)) return err(-ENOMEM);
  }
  if (!may_expand_vm(mm, len >> 12)) return err(-ENOMEM);
  if (mm->map_count > sysctl_max_map_count) return err(-ENOMEM);
  if (security_vm_enough_memory_mm(mm, len >> 12)) return err(-ENOMEM);

  vm_area_struct* vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> 12);
  if (!vma) {
    vma = vm_area_alloc_zeroed();
    if (!vma) {
      vm_unacct_memory(len >> 12);
      return err(-ENOMEM);
    }
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_pgoff = addr >> 12;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    vma_link(mm, vma, prev, rb_link, rb_parent);
  }
  mm->total_vm += len >> 12;
  if (flags & VM_LOCKED) mm->locked_vm += len >> 12;
  return addr;
}

u32 vm_brk(u32 addr, u32 len) {
  mm_struct* mm = get_current()->mm;
  down_write(&mm->mmap_sem);
  u32 ret = do_brk(addr, len);
  bool populate = mm->default_flags & VM_LOCKED;
  up_write(&mm->mmap_sem);
  if (populate && !addr_is_error(ret)) mm_populate(addr, len);
  return ret;
}

// The heap start is not randomised before program loading marks tasks for
// it, so the lowest legal break is the end of the data segment.
u32 sys_brk(u32 brk) {
  mm_struct* mm = get_current()->mm;
  down_write(&mm->mmap_sem);
  u32 retval = mm->brk;
  bool populate = false;
  u32 oldbrk = PAGE_ALIGN(mm->brk), newbrk = PAGE_ALIGN(brk);
  u32 min_brk = mm->data_end;
  u32 rlim = rlimit_data();
  if (brk < min_brk) goto out;
  if (rlim < RLIM_INFINITY_VALUE && u64{brk - mm->brk_start} + (mm->data_end - mm->data_start) > rlim) goto out;
  if (oldbrk == newbrk) goto set_brk;
  if (brk <= mm->brk) {
    if (!do_munmap(mm, newbrk, oldbrk - newbrk)) goto set_brk;
    goto out;
  }
  // One free page must remain above the new break.
  if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE)) goto out;
  if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk) goto out;
  populate = newbrk > oldbrk && (mm->default_flags & VM_LOCKED);
set_brk:
  mm->brk = brk;
  retval = brk;
out:
  up_write(&mm->mmap_sem);
  if (populate) mm_populate(oldbrk, newbrk - oldbrk);
  return retval;
}

}  // namespace zelvo
