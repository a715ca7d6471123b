// Pages of tmpfs files: charging them to the instance's block limit, the
// address-space and mapping operations, and the unlinked files of the
// internal instance that back shared anonymous mappings. No swap area can
// be active on this machine, so pages stay resident for the life of their
// file and writepage always hands them back to reclaim.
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

constexpr u64 BLOCKS_PER_PAGE = 4096 / 512;

// Counts one more page of the file. With `limited`, a full instance is
// first relieved of the pages files have lost, then refuses.
int shmem_charge_page(inode* ino, bool limited) {
  shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
  for (int tries = 0;; ++tries) {
    spin_lock(&sbinfo->stat_lock);
    bool full = limited && sbinfo->max_blocks && sbinfo->used_blocks >= sbinfo->max_blocks;
    if (!full) sbinfo->used_blocks++;
    spin_unlock(&sbinfo->stat_lock);
    if (!full) break;
    if (tries) return -ENOSPC;
    shmem_recalc_inode(ino);
  }
  shmem_inode_info* info = SHMEM_I(ino);
  spin_lock(&info->lock);
  info->alloced++;
  ino->i_blocks += BLOCKS_PER_PAGE;
  spin_unlock(&info->lock);
  return 0;
}

bool shmem_has_room(inode* ino) {
  shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
  for (int tries = 0; tries < 2; ++tries) {
    spin_lock(&sbinfo->stat_lock);
    bool full = sbinfo->max_blocks && sbinfo->used_blocks >= sbinfo->max_blocks;
    spin_unlock(&sbinfo->stat_lock);
    if (!full) return true;
    shmem_recalc_inode(ino);
  }
  return false;
}

// A page never written reads as zeros. It is charged without a limit
// check: the read of a hole cannot fail for want of space.
int shmem_readpage(file* f, page* pg) {
  shmem_charge_page(static_cast<address_space*>(pg->mapping)->host, false);
  return simple_readpage(f, pg);
}

int shmem_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata) {
  u32 index = static_cast<u32>(pos >> PAGE_SHIFT);
  page* existing = find_get_page(mapping, index);
  if (existing) {
    put_page(existing);
    return simple_write_begin(f, mapping, pos, len, flags, pagep, fsdata);
  }
  int error = shmem_charge_page(mapping->host, true);
  if (error) return error;
  error = simple_write_begin(f, mapping, pos, len, flags, pagep, fsdata);
  // The charge has no page behind it: recalculation gives it back.
  if (error) shmem_recalc_inode(mapping->host);
  return error;
}

// Without a swap area there is nowhere to put the data: reclaim keeps the
// page active, and any other caller gets it back dirty.
int shmem_writepage(page* pg, writeback_control* wbc) {
  set_page_dirty(pg);
  if (wbc->for_reclaim) return AOP_WRITEPAGE_ACTIVATE;
  unlock_page(pg);
  return 0;
}

// A fault that needs a new page fails when the instance is full.
int shmem_fault(vm_area_struct* vma, vm_fault* vmf) {
  inode* ino = vma->vm_file->f_mapping->host;
  page* existing = find_get_page(ino->i_mapping, vmf->pgoff);
  if (existing) put_page(existing);
  else if (!shmem_has_room(ino)) return static_cast<int>(VM_FAULT_SIGBUS);
  return filemap_fault(vma, vmf);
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

void shmem_recalc_inode(inode* ino) {
  shmem_inode_info* info = SHMEM_I(ino);
  spin_lock(&info->lock);
  unsigned long present = ino->i_mapping->nrpages;
  unsigned long freed = info->alloced > present ? info->alloced - present : 0;
  info->alloced -= freed;
  ino->i_blocks -= freed * BLOCKS_PER_PAGE;
  spin_unlock(&info->lock);
  if (!freed) return;
  shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
  spin_lock(&sbinfo->stat_lock);
  sbinfo->used_blocks -= freed;
  spin_unlock(&sbinfo->stat_lock);
}

const address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .readpage = shmem_readpage,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .readpages = nullptr,
    .write_begin = shmem_write_begin,
    .write_end = simple_write_end,
};

const vm_operations_struct shmem_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = shmem_fault,
    .page_mkwrite = filemap_page_mkwrite,
    .access = nullptr,
    .remap_pages = nullptr,
};

const file_operations shmem_file_operations = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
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
    .splice_read = generic_file_splice_read,
};

file* shmem_file_setup(const char* name, s64 size, u32 flags) {
  if (IS_ERR(shm_mnt)) return static_cast<file*>(static_cast<void*>(shm_mnt));
  if (!shm_mnt) return static_cast<file*>(ERR_PTR(-ENODEV));
  if (size < 0 || size > MAX_LFS_FILESIZE) return static_cast<file*>(ERR_PTR(-EINVAL));
  hashed_name this_name = {0, static_cast<u32>(strlen(name)), name};
  path p;
  p.dentry = d_alloc_pseudo(shm_mnt->mnt_sb, &this_name);
  if (!p.dentry) return static_cast<file*>(ERR_PTR(-ENOMEM));
  d_set_d_op(p.dentry, &anon_ops);
  p.mnt = mntget(shm_mnt);
  inode* ino = shmem_get_inode(shm_mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, flags);
  if (!ino) {
    path_put(&p);
    return static_cast<file*>(ERR_PTR(-ENOSPC));
  }
  d_instantiate(p.dentry, ino);
  ino->i_size = size;
  clear_nlink(ino);  // never had a name
  file* f = alloc_file(&p, FM_WRITE | FM_READ, &shmem_file_operations);
  if (IS_ERR(f)) path_put(&p);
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
