// tmpfs inodes: creation, the directory operations, symbolic links and
// attribute changes. A tmpfs dentry is the only record of a name, so every
// name pins its dentry until it is unlinked.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/timekeeping.h>
#include <zelvo/writeback.h>

#include "shmem_internal.h"

namespace zelvo {

namespace {

// The nominal size of one directory entry.
constexpr s64 BOGO_DIRENT_SIZE = 20;
constexpr u32 SYMLINK_MAX = 4096;

void shmem_touch_dir(inode* dir) { dir->i_ctime = dir->i_mtime = current_kernel_time(); }

int shmem_mknod(inode* dir, dentry* d, u16 mode, u32 dev) {
  inode* ino = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
  if (!ino) return -ENOSPC;
  dir->i_size += BOGO_DIRENT_SIZE;
  shmem_touch_dir(dir);
  d_instantiate(d, ino);
  dget(d);
  return 0;
}

int shmem_create(inode* dir, dentry* d, u16 mode, bool) {
  return shmem_mknod(dir, d, static_cast<u16>((mode & ~S_IFMT) | S_IFREG), 0);
}

int shmem_mkdir(inode* dir, dentry* d, u16 mode) {
  int error = shmem_mknod(dir, d, static_cast<u16>((mode & ~S_IFMT) | S_IFDIR), 0);
  if (!error) inc_nlink(dir);
  return error;
}

// Each extra name costs an inode slot, since its dentry stays in memory.
int shmem_link(dentry* old_dentry, inode* dir, dentry* d) {
  inode* ino = old_dentry->d_inode;
  if (shmem_reserve_inode(ino->i_sb)) return -ENOSPC;
  dir->i_size += BOGO_DIRENT_SIZE;
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
  inc_nlink(ino);
  ihold(ino);
  dget(d);
  d_instantiate(d, ino);
  return 0;
}

int shmem_unlink(inode* dir, dentry* d) {
  inode* ino = d->d_inode;
  if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode)) shmem_free_inode(ino->i_sb);
  dir->i_size -= BOGO_DIRENT_SIZE;
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
  drop_nlink(ino);
  dput(d);
  return 0;
}

int shmem_rmdir(inode* dir, dentry* d) {
  if (!simple_empty(d)) return -ENOTEMPTY;
  drop_nlink(d->d_inode);
  drop_nlink(dir);
  return shmem_unlink(dir, d);
}

int shmem_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  inode* ino = old_dentry->d_inode;
  bool they_are_dirs = S_ISDIR(ino->i_mode);
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (new_dentry->d_inode) {
    shmem_unlink(new_dir, new_dentry);
    if (they_are_dirs) drop_nlink(old_dir);
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_size -= BOGO_DIRENT_SIZE;
  new_dir->i_size += BOGO_DIRENT_SIZE;
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime = current_kernel_time();
  return 0;
}

void* shmem_follow_short_symlink(dentry* d, nameidata* nd) {
  nd_set_link(nd, SHMEM_I(d->d_inode)->symlink);
  return nullptr;
}

const inode_operations shmem_short_symlink_operations = {
    .follow_link = shmem_follow_short_symlink,
    .readlink = generic_readlink,
};

// A long target is read from page 0 through the file's own page lookup,
// which brings the page back from swap when memory pressure sent it there.
// The page stays referenced until the walk is done with the text.
void* shmem_follow_link(dentry* d, nameidata* nd) {
  page* pg = nullptr;
  int error = shmem_getpage_gfp(d->d_inode, 0, &pg, SGP_READ, mapping_gfp_mask(d->d_inode->i_mapping), nullptr);
  if (!error && !pg) error = -EIO;  // a link always has its page
  if (error) {
    nd_set_link(nd, static_cast<char*>(ERR_PTR(error)));
    return nullptr;
  }
  nd_set_link(nd, static_cast<char*>(page_address(pg)));
  unlock_page(pg);
  return pg;
}

void shmem_put_link(dentry*, nameidata* nd, void* cookie) {
  if (IS_ERR(nd_get_link(nd)) || !cookie) return;
  page* pg = static_cast<page*>(cookie);
  mark_page_accessed(pg);
  put_page(pg);
}

const inode_operations shmem_symlink_inode_operations = {
    .follow_link = shmem_follow_link,
    .readlink = generic_readlink,
    .put_link = shmem_put_link,
};

// Short targets live in kernel memory held by the inode, longer ones in
// page 0 of the file.
int shmem_symlink(inode* dir, dentry* d, const char* symname) {
  u32 len = static_cast<u32>(strlen(symname)) + 1;
  if (len > SYMLINK_MAX) return -ENAMETOOLONG;
  inode* ino = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
  if (!ino) return -ENOSPC;
  if (len <= SHORT_SYMLINK_LEN) {
    char* copy = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    if (!copy) {
      iput(ino);
      return -ENOMEM;
    }
    memcpy(copy, symname, len);
    SHMEM_I(ino)->symlink = copy;
    ino->i_op = &shmem_short_symlink_operations;
  } else {
    ino->i_mapping->a_ops = &shmem_aops;
    page* pg = nullptr;
    int error = shmem_getpage_gfp(ino, 0, &pg, SGP_WRITE, mapping_gfp_mask(ino->i_mapping), nullptr);
    if (error) {
      iput(ino);
      return error;
    }
    memcpy(page_address(pg), symname, len);
    SetPageUptodate(pg);
    set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    ino->i_op = &shmem_symlink_inode_operations;
  }
  ino->i_size = len - 1;
  dir->i_size += BOGO_DIRENT_SIZE;
  shmem_touch_dir(dir);
  d_instantiate(d, ino);
  dget(d);
  return 0;
}

int shmem_setattr(dentry* d, iattr* attr) {
  inode* ino = d->d_inode;
  int error = inode_change_ok(ino, attr);
  if (error) return error;
  if (S_ISREG(ino->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
    s64 oldsize = ino->i_size;
    s64 newsize = attr->ia_size;
    if (newsize != oldsize) {
      i_size_write(ino, newsize);
      ino->i_ctime = ino->i_mtime = current_kernel_time();
    }
    if (newsize < oldsize) {
      // Unmaps, drops the pages and swap entries past the end and zeroes
      // the tail of the last page; private copies go too.
      s64 holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<s64>(PAGE_SIZE - 1);
      unmap_mapping_range(ino->i_mapping, holebegin, 0, true);
      shmem_truncate_range(ino, newsize, -1);
      unmap_mapping_range(ino->i_mapping, holebegin, 0, true);
    }
  }
  setattr_copy(ino, attr);
  return 0;
}

const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
};

const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = simple_getattr,
};

const inode_operations shmem_special_inode_operations = {};

}  // namespace

inode* shmem_get_inode(super_block* sb, const inode* dir, u16 mode, u32 dev, u32 flags) {
  if (shmem_reserve_inode(sb)) return nullptr;
  inode* ino = new_inode(sb);
  if (!ino) {
    shmem_free_inode(sb);
    return nullptr;
  }
  ino->i_ino = get_next_ino();
  inode_init_owner(ino, dir, mode);
  ino->i_blocks = 0;
  ino->i_mapping->bdi = &shmem_backing_dev_info;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_kernel_time();
  ino->i_generation = get_seconds();
  shmem_inode_info* info = SHMEM_I(ino);
  spin_lock_init(&info->lock);
  info->flags = flags & VM_NORESERVE;
  info->alloced = 0;
  info->swapped = 0;
  INIT_LIST_HEAD(&info->swaplist);
  info->symlink = nullptr;
  switch (mode & S_IFMT) {
    case S_IFREG:
      ino->i_mapping->a_ops = &shmem_aops;
      ino->i_op = &shmem_inode_operations;
      ino->i_fop = &shmem_file_operations;
      break;
    case S_IFDIR:
      inc_nlink(ino);
      ino->i_size = 2 * BOGO_DIRENT_SIZE;
      ino->i_op = &shmem_dir_inode_operations;
      ino->i_fop = &simple_dir_operations;
      break;
    case S_IFLNK:
      break;
    default:
      ino->i_op = &shmem_special_inode_operations;
      init_special_inode(ino, mode, dev);
      break;
  }
  return ino;
}

}  // namespace zelvo
