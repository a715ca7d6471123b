// Pages of tmpfs files as the VFS sees them: the address-space, mapping
// and file operations, and the unlinked files of the internal instance
// that back shared anonymous mappings. The pages themselves, and their
// trips to swap, are in shmem_swap.cpp.
#include <zelvo/fremap.h>
#include <zelvo/dcache.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kernel.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/splice.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "filemap_internal.h"
#include "shmem_internal.h"

namespace zelvo {

backing_dev_info shmem_backing_dev_info = {
    .name = "tmpfs",
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .max_ratio = 100,
};

namespace {

// A page never written reads as zeros. Only callers outside this file
// system's own paths get here: the page is charged without a limit check,
// as the read of a hole cannot fail for want of space.
int shmem_readpage(file* f, page* pg) {
  inode* ino = static_cast<address_space*>(pg->mapping)->host;
  shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
  spin_lock(&sbinfo->stat_lock);
  sbinfo->used_blocks++;
  spin_unlock(&sbinfo->stat_lock);
  shmem_inode_info* info = SHMEM_I(ino);
  spin_lock(&info->lock);
  info->alloced++;
  ino->i_blocks += 4096 / 512;
  spin_unlock(&info->lock);
  return simple_readpage(f, pg);
}

int shmem_write_begin(file*, address_space* mapping, s64 pos, u32, u32, page** pagep, void**) {
  return shmem_getpage_gfp(mapping->host, static_cast<u32>(pos >> PAGE_SHIFT), pagep, SGP_WRITE,
                           mapping_gfp_mask(mapping), nullptr);
}

int shmem_write_end(file*, address_space* mapping, s64 pos, u32, u32 copied, page* pg, void*) {
  inode* ino = mapping->host;
  if (pos + copied > ino->i_size) i_size_write(ino, pos + copied);
  if (!PageUptodate(pg)) {
    // A new page: what the write did not cover reads as zeros.
    if (copied < PAGE_SIZE) {
      u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
      char* kaddr = static_cast<char*>(page_address(pg));
      memset(kaddr, 0, from);
      memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
      flush_dcache_page(pg);
    }
    SetPageUptodate(pg);
  }
  set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
  return static_cast<int>(copied);
}

int shmem_fault(vm_area_struct* vma, vm_fault* vmf) {
  inode* ino = vma->vm_file->f_path.dentry->d_inode;
  u32 ret = VM_FAULT_LOCKED;
  int error = shmem_getpage_gfp(ino, vmf->pgoff, &vmf->page, SGP_CACHE, mapping_gfp_mask(ino->i_mapping), &ret);
  if (error) return static_cast<int>(error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS);
  if (ret & VM_FAULT_MAJOR) count_vm_event(PGMAJFAULT);
  return static_cast<int>(ret);
}

int shmem_mmap(file* f, vm_area_struct* vma) {
  file_accessed(f);
  vma->vm_ops = &shmem_vm_ops;
  return 0;
}

// Names an unlinked internal file as the map listing shows it.
char* shmem_dname(dentry* d, char* buffer, int buflen) {
  char name[64];
  int len = snprintf(name, sizeof name, "/%s (deleted)", d->d_name.name) + 1;
  if (len > buflen || len > static_cast<int>(sizeof name)) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
  // Names are built backwards from the end of the buffer.
  char* start = buffer + buflen - len;
  memcpy(start, name, static_cast<size_t>(len));
  return start;
}

const dentry_operations anon_ops = {
    .d_dname = shmem_dname,
};

}  // namespace

const address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .readpage = shmem_readpage,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .readpages = nullptr,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
};

const vm_operations_struct shmem_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = shmem_fault,
    .page_mkwrite = filemap_page_mkwrite,
    .access = nullptr,
    .remap_pages = generic_file_remap_pages,
};

const file_operations shmem_file_operations = {
    .owner = nullptr,
    .llseek = shmem_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = shmem_file_aio_read,
    .aio_write = generic_file_aio_write,
    .readdir = nullptr,
    .poll = nullptr,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = shmem_mmap,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = noop_fsync,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = generic_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .setlease = nullptr,
    .fallocate = shmem_fallocate,
};

file* shmem_file_setup(const char* name, s64 size, u32 flags) {
  if (IS_ERR(shm_mnt)) return static_cast<file*>(static_cast<void*>(shm_mnt));
  if (!shm_mnt) return static_cast<file*>(ERR_PTR(-ENODEV));
  if (size < 0 || size > MAX_LFS_FILESIZE) return static_cast<file*>(ERR_PTR(-EINVAL));
  if (shmem_acct_size(flags, size)) return static_cast<file*>(ERR_PTR(-ENOMEM));
  hashed_name this_name = {0, static_cast<u32>(strlen(name)), name};
  path p;
  p.dentry = d_alloc_pseudo(shm_mnt->mnt_sb, &this_name);
  if (!p.dentry) {
    shmem_unacct_size(flags, size);
    return static_cast<file*>(ERR_PTR(-ENOMEM));
  }
  d_set_d_op(p.dentry, &anon_ops);
  p.mnt = mntget(shm_mnt);
  inode* ino = shmem_get_inode(shm_mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
  if (!ino) {
    path_put(&p);
    shmem_unacct_size(flags, size);
    return static_cast<file*>(ERR_PTR(-ENOSPC));
  }
  d_instantiate(p.dentry, ino);
  ino->i_size = size;
  clear_nlink(ino);  // never had a name
  file* f = alloc_file(&p, FM_WRITE | FM_READ, &shmem_file_operations);
  if (IS_ERR(f)) {
    // The inode goes with the path: its size is uncommitted here, once.
    ino->i_size = 0;
    path_put(&p);
    shmem_unacct_size(flags, size);
  }
  return f;
}

int shmem_zero_setup(vm_area_struct* vma) {
  s64 size = vma->vm_end - vma->vm_start;
  file* f = shmem_file_setup("dev/zero", size, vma->vm_flags & VM_NORESERVE);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  if (vma->vm_file) fput(vma->vm_file);
  vma->vm_file = f;
  vma->vm_ops = &shmem_vm_ops;
  return 0;
}

}  // namespace zelvo
