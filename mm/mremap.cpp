// The mremap call: shrinking a mapping, growing it in place, or moving it
// (with its page-table entries) to a new address.
#include <asm/pgtable.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

u32 err(int e) { return static_cast<u32>(e); }
bool is_error(u32 ret) { return ret & ~PAGE_MASK; }

// The area to resize at addr, after the checks of the resize and its commit
// charge (returned in *charged); null with *error otherwise.
vm_area_struct* vma_to_resize(u32 addr, u32 old_len, u32 new_len, u32* charged, int* error) {
  mm_struct* mm = get_current()->mm;
  vm_area_struct* vma = find_vma(mm, addr);
  *error = -EFAULT;
  if (!vma || vma->vm_start > addr) return nullptr;
  *error = -EINVAL;
  if (vma->vm_flags & VM_HUGETLB) return nullptr;
  *error = -EFAULT;
  if (old_len > vma->vm_end - addr) return nullptr;
  if (new_len > old_len) {
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) return nullptr;
    u32 pgoff = ((addr - vma->vm_start) >> 12) + vma->vm_pgoff;
    *error = -EINVAL;
    if (pgoff + (new_len >> 12) < pgoff) return nullptr;
  }
  if (vma->vm_flags & VM_LOCKED) {
    s64 locked = (s64{mm->locked_vm} << 12) + new_len - old_len;
    *error = -EAGAIN;
    if (locked > s64{rlimit_memlock()} && !capable(CAP_IPC_LOCK)) return nullptr;
  }
  *error = -ENOMEM;
  if (!may_expand_vm(mm, (new_len - old_len) >> 12)) return nullptr;
  if (vma->vm_flags & VM_ACCOUNT) {
    u32 pages = (new_len - old_len) >> 12;
    // A refused charge is reported as a fault.
    *error = -EFAULT;
    if (security_vm_enough_memory_mm(mm, pages)) return nullptr;
    *charged = pages;
  }
  *error = 0;
  return vma;
}

u32 move_vma(vm_area_struct* vma, u32 old_addr, u32 old_len, u32 new_len, u32 new_addr, bool* locked) {
  mm_struct* mm = vma->vm_mm;
  // The unmap at the end may split an area into three.
  if (mm->map_count >= sysctl_max_map_count - 3) return err(-ENOMEM);
  u32 new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> 12);
  bool need_rmap_locks;
  vm_area_struct* new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
  if (!new_vma) return err(-ENOMEM);
  u32 moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
  if (moved_len < old_len) {
    // A table could not be allocated: put back what moved and unmap the
    // new area instead of the old range.
    move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
    vma = new_vma;
    old_len = new_len;
    old_addr = new_addr;
    new_addr = err(-ENOMEM);
  }

  // The unmap must not return the charge of the pages that moved.
  u32 vm_flags = vma->vm_flags;
  u32 excess = 0;
  bool split = false;
  if (vm_flags & VM_ACCOUNT) {
    vma->vm_flags &= ~VM_ACCOUNT;
    excess = vma->vm_end - vma->vm_start - old_len;
    split = old_addr > vma->vm_start && old_addr + old_len < vma->vm_end;
  }
  u32 hiwater_vm = mm->vm_high_water;
  vm_stat_account(mm, vma->vm_flags, vma->vm_file, new_len >> 12);
  if (do_munmap(mm, old_addr, old_len) < 0) {
    vm_unacct_memory(excess >> 12);
    excess = 0;
  }
  mm->vm_high_water = hiwater_vm;
  if (excess) {
    vma->vm_flags |= VM_ACCOUNT;
    if (split) vma->vm_next->vm_flags |= VM_ACCOUNT;
  }
  if (vm_flags & VM_LOCKED) {
    mm->locked_vm += new_len >> 12;
    *locked = true;
  }
  return new_addr;
}

u32 map_flags_of(const vm_area_struct* vma) { return (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0; }
u32 pgoff_of(const vm_area_struct* vma, u32 addr) { return vma->vm_pgoff + ((addr - vma->vm_start) >> 12); }

u32 mremap_to(u32 addr, u32 old_len, u32 new_addr, u32 new_len, bool* locked) {
  mm_struct* mm = get_current()->mm;
  if (new_addr & ~PAGE_MASK) return err(-EINVAL);
  if (new_len > USER_SPACE_LIMIT || new_addr > USER_SPACE_LIMIT - new_len) return err(-EINVAL);
  // The ranges may not overlap.
  if (new_addr <= addr && new_addr + new_len > addr) return err(-EINVAL);
  if (addr <= new_addr && addr + old_len > new_addr) return err(-EINVAL);
  int error = do_munmap(mm, new_addr, new_len);
  if (error) return err(error);
  if (old_len >= new_len) {
    error = do_munmap(mm, addr + new_len, old_len - new_len);
    if (error && old_len != new_len) return err(error);
    old_len = new_len;
  }
  u32 charged = 0;
  vm_area_struct* vma = vma_to_resize(addr, old_len, new_len, &charged, &error);
  if (!vma) return err(error);
  u32 ret = get_unmapped_area(vma->vm_file, new_addr, new_len, pgoff_of(vma, addr), map_flags_of(vma) | MAP_FIXED);
  if (!is_error(ret)) ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
  if (is_error(ret)) vm_unacct_memory(charged);
  return ret;
}

// Whether the area can grow by delta bytes in place.
bool vma_expandable(vm_area_struct* vma, u32 delta) {
  u32 end = vma->vm_end + delta;
  if (end < vma->vm_end) return false;
  if (vma->vm_next && vma->vm_next->vm_start < end) return false;
  return !is_error(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

// Growing (new_len > old_len) in place or by a move; *locked is set when
// the added part of a locked mapping is to be faulted in.
u32 mremap_grow(u32 addr, u32 old_len, u32 new_len, u32 flags, bool* locked) {
  mm_struct* mm = get_current()->mm;
  u32 charged = 0;
  int error;
  vm_area_struct* vma = vma_to_resize(addr, old_len, new_len, &charged, &error);
  if (!vma) return err(error);
  u32 ret = err(-ENOMEM);
  if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
    u32 pages = (new_len - old_len) >> 12;
    if (!vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
      vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
      if (vma->vm_flags & VM_LOCKED) {
        mm->locked_vm += pages;
        *locked = true;
      }
      ret = addr;
    }
  } else if (flags & MREMAP_MAYMOVE) {
    ret = get_unmapped_area(vma->vm_file, 0, new_len, pgoff_of(vma, addr), map_flags_of(vma));
    if (!is_error(ret)) ret = move_vma(vma, addr, old_len, new_len, ret, locked);
  }
  if (is_error(ret)) vm_unacct_memory(charged);
  return ret;
}

}  // namespace

u32 sys_mremap(u32 addr, u32 old_len, u32 new_len, u32 flags, u32 new_addr) {
  if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE)) return err(-EINVAL);
  if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE)) return err(-EINVAL);
  if (addr & ~PAGE_MASK) return err(-EINVAL);
  old_len = PAGE_ALIGN(old_len);
  new_len = PAGE_ALIGN(new_len);
  if (!new_len) return err(-EINVAL);

  mm_struct* mm = get_current()->mm;
  bool locked = false;
  u32 ret;
  down_write(&mm->mmap_sem);
  if (flags & MREMAP_FIXED) {
    ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
  } else if (old_len >= new_len) {
    int error = do_munmap(mm, addr + new_len, old_len - new_len);
    ret = error && old_len != new_len ? err(error) : addr;
  } else {
    ret = mremap_grow(addr, old_len, new_len, flags, &locked);
  }
  up_write(&mm->mmap_sem);
  if (locked && !is_error(ret) && new_len > old_len) mm_populate(ret + old_len, new_len - old_len);
  return ret;
}

}  // namespace zelvo
