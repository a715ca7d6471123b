// Creating mappings: the checks of the mmap call, the installation of an
// area at a chosen address and special mappings served from a page array.
#include <zelvo/fdtable.h>
#include <asm/pgtable.h>
#include <zelvo/file.h>
#include <zelvo/filelock.h>
#include <zelvo/mount.h>
#include <zelvo/rmap.h>
#include <zelvo/shmem_fs.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

u32 calc_vm_flag_bits(u32 prot, u32 flags) {
  u32 vm = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);  // the same bit values
  if (flags & MAP_GROWSDOWN) vm |= VM_GROWSDOWN;
  if (flags & MAP_DENYWRITE) vm |= VM_DENYWRITE;
  if (flags & MAP_LOCKED) vm |= VM_LOCKED;
  return vm;
}

bool accountable_mapping(u32 vm_flags) {
  return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

u32 err(int e) { return static_cast<u32>(e); }

// Writers of the file are kept out while a deny-write area is set up: the
// inode's write count must not be positive.
int deny_writers(file* filp) {
  atomic_t* count = &file_inode(filp)->i_writecount;
  for (int c = atomic_read(count);;) {
    if (c > 0) return -ETXTBSY;
    int old = atomic_cmpxchg(count, c, c - 1);
    if (old == c) return 0;
    c = old;
  }
}

// A new file area: it holds a reference on the file, and the file's mmap
// operation fills in its operations.
int setup_file_area(vm_area_struct* vma, file* filp) {
  if (vma->vm_flags & VM_GROWSDOWN) return -EINVAL;
  bool denied = vma->vm_flags & VM_DENYWRITE;
  if (denied) {
    int error = deny_writers(filp);
    if (error) return error;
  }
  vma->vm_file = get_file(filp);
  int error = filp->f_op->mmap(filp, vma);
  if (denied) atomic_inc(&file_inode(filp)->i_writecount);
  if (error) {
    vma->vm_file = nullptr;
    fput(filp);
  }
  return error;
}

// Shared writable pages of a file system that wants to hear of writes
// start write-protected, so that the first write faults and the file
// system reserves room for the page before it is dirtied. An uncached
// attribute the driver set stays.
void protect_for_write_notify(vm_area_struct* vma) {
  if (!vma_wants_writenotify(vma)) return;
  u32 cache_mask = 7u << current_pte_layout().cache_shift;
  u32 prot = vm_get_page_prot(vma->vm_flags & ~VM_SHARED);
  vma->vm_page_prot = (prot & ~cache_mask) | (vma->vm_page_prot & cache_mask);
}

// The file side of a mapping's flags, by map type.
int file_mapping_flags(file* filp, u32 flags, u32* vm_flags) {
  switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      if ((*vm_flags & VM_WRITE) && !(filp->f_mode & FM_WRITE)) return -EACCES;
      if ((file_inode(filp)->i_flags & S_APPEND) && (filp->f_mode & FM_WRITE)) return -EACCES;
      // A shared mapping could write past another owner's mandatory lock.
      if (locks_verify_locked(file_inode(filp))) return -EAGAIN;
      *vm_flags |= VM_SHARED | VM_MAYSHARE;
      if (!(filp->f_mode & FM_WRITE)) *vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
      [[fallthrough]];
    case MAP_PRIVATE:
      if (!(filp->f_mode & FM_READ)) return -EACCES;
      if (filp->f_path.mnt->mnt_flags & MNTF_NOEXEC) {
        if (*vm_flags & VM_EXEC) return -EPERM;
        *vm_flags &= ~VM_MAYEXEC;
      }
      if (!filp->f_op || !filp->f_op->mmap) return -ENODEV;
      return 0;
    default:
      return -EINVAL;
  }
}

int special_mapping_fault(vm_area_struct* vma, vm_fault* vmf) {
  u32 index = vmf->pgoff - vma->vm_pgoff;
  page** pages = static_cast<page**>(vma->vm_private_data);
  for (; index && *pages; --index) ++pages;
  if (!*pages) return VM_FAULT_SIGBUS;
  get_page(*pages);
  vmf->page = *pages;
  return 0;
}

void special_mapping_close(vm_area_struct*) {}

const vm_operations_struct special_mapping_vmops = {
    .open = nullptr,
    .close = special_mapping_close,
    .fault = special_mapping_fault,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .remap_pages = nullptr,
};

}  // namespace

u32 mmap_region(file* filp, u32 addr, u32 len, u32 vm_flags, u32 pgoff) {
  mm_struct* mm = get_current()->mm;
  vm_area_struct* prev;
  rb_node** rb_link;
  rb_node* rb_parent;
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    if (do_munmap(mm, addr, len)) return err(-ENOMEM);
  }
  if (!may_expand_vm(mm, len >> 12)) return err(-ENOMEM);
  u32 charged = 0;
  if (accountable_mapping(vm_flags)) {
    charged = len >> 12;
    if (security_vm_enough_memory_mm(mm, charged)) return err(-ENOMEM);
    vm_flags |= VM_ACCOUNT;
  }

  vm_area_struct* vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, filp, pgoff);
  if (!vma) {
    vma = vm_area_alloc_zeroed();
    int error = -ENOMEM;
    if (vma) {
      vma->vm_mm = mm;
      vma->vm_start = addr;
      vma->vm_end = addr + len;
      vma->vm_flags = vm_flags;
      vma->vm_page_prot = vm_get_page_prot(vm_flags);
      vma->vm_pgoff = pgoff;
      error = 0;
      if (filp) {
        error = setup_file_area(vma, filp);
        if (!error) protect_for_write_notify(vma);
      } else if (vm_flags & VM_SHARED) {
        // Shared anonymous memory is an unlinked tmpfs file, so that
        // every mapper of it (a forked child too) sees the same pages.
        error = (vm_flags & VM_GROWSDOWN) ? -EINVAL : shmem_zero_setup(vma);
      }
      if (error) vm_area_free(vma);
    }
    if (error) {
      if (charged) vm_unacct_memory(charged);
      return err(error);
    }
    vma_link(mm, vma, prev, rb_link, rb_parent);
  }

  vm_stat_account(mm, vm_flags, filp, len >> 12);
  if (vm_flags & VM_LOCKED) {
    if (vma->vm_flags & VM_SPECIAL) vma->vm_flags &= ~VM_LOCKED;
    else mm->locked_vm += len >> 12;
  }
  return addr;
}

u32 do_mmap_pgoff(file* filp, u32 addr, u32 len, u32 prot, u32 flags, u32 pgoff, u32* populate) {
  mm_struct* mm = get_current()->mm;
  *populate = 0;
  if (!len) return err(-EINVAL);
  if (!(flags & MAP_FIXED)) {
    addr &= PAGE_MASK;
    if (addr && addr < mmap_min_addr) addr = PAGE_ALIGN(mmap_min_addr);
  }
  u32 aligned = PAGE_ALIGN(len);
  if (!aligned) return err(-ENOMEM);
  len = aligned;
  if (pgoff + (len >> 12) < pgoff) return err(-EOVERFLOW);
  if (mm->map_count > sysctl_max_map_count) return err(-ENOMEM);

  addr = get_unmapped_area(filp, addr, len, pgoff, flags);
  if (addr & ~PAGE_MASK) return addr;

  u32 vm_flags = calc_vm_flag_bits(prot, flags) | mm->default_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
  if ((flags & MAP_LOCKED) && !can_do_mlock()) return err(-EPERM);
  if (vm_flags & VM_LOCKED) {
    u64 locked = u64{mm->locked_vm} + (len >> 12);
    if (locked > (rlimit_memlock() >> 12) && !capable(CAP_IPC_LOCK)) return err(-EAGAIN);
  }

  if (filp) {
    int error = file_mapping_flags(filp, flags, &vm_flags);
    if (error) return err(error);
  } else switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      vm_flags |= VM_SHARED | VM_MAYSHARE;
      pgoff = 0;
      break;
    case MAP_PRIVATE:
      pgoff = addr >> 12;
      break;
    default:
      return err(-EINVAL);
  }
  if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER) vm_flags |= VM_NORESERVE;

  addr = mmap_region(filp, addr, len, vm_flags, pgoff);
  if (!addr_is_error(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
    *populate = len;
  return addr;
}

u32 sys_mmap_pgoff(u32 addr, u32 len, u32 prot, u32 flags, u32 fd, u32 pgoff) {
  if (flags & MAP_HUGETLB) return err(-EINVAL);
  file* filp = nullptr;
  if (!(flags & MAP_ANONYMOUS)) {
    filp = fget(fd);
    if (!filp) return err(-EBADF);
  }
  flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
  mm_struct* mm = get_current()->mm;
  u32 populate;
  down_write(&mm->mmap_sem);
  u32 ret = do_mmap_pgoff(filp, addr, len, prot, flags, pgoff, &populate);
  up_write(&mm->mmap_sem);
  if (filp) fput(filp);
  if (populate) mm_populate(ret, populate);
  return ret;
}

int install_special_mapping(mm_struct* mm, u32 addr, u32 len, u32 vm_flags, page** pages) {
  vm_area_struct* vma = vm_area_alloc_zeroed();
  if (!vma) return -ENOMEM;
  vma->vm_mm = mm;
  vma->vm_start = addr;
  vma->vm_end = addr + len;
  vma->vm_flags = vm_flags | mm->default_flags | VM_DONTEXPAND;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  vma->vm_ops = &special_mapping_vmops;
  vma->vm_private_data = pages;
  int ret = insert_vm_struct(mm, vma);
  if (ret) {
    vm_area_free(vma);
    return ret;
  }
  mm->total_vm += len >> 12;
  return 0;
}

}  // namespace zelvo
