// Block devices by path, soft block sizes of file systems, freezing the
// file system on a device, and the enumeration of device caches.
#include <zelvo/block_dev.h>

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

#include "inode_internal.h"

namespace zelvo {

block_device* lookup_bdev(const char* pathname) {
  if (!pathname || !*pathname) return static_cast<block_device*>(ERR_PTR(-EINVAL));
  path p;
  int error = kern_path(pathname, WALK_FOLLOW, &p);
  if (error) return static_cast<block_device*>(ERR_PTR(error));
  inode* i = p.dentry->d_inode;
  block_device* bdev;
  if (!S_ISBLK(i->i_mode)) bdev = static_cast<block_device*>(ERR_PTR(-ENOTBLK));
  else if (p.mnt->mnt_flags & MNTF_NODEV) bdev = static_cast<block_device*>(ERR_PTR(-EACCES));
  else if (!(bdev = bd_acquire(i))) bdev = static_cast<block_device*>(ERR_PTR(-ENOMEM));
  path_put(&p);
  return bdev;
}

block_device* blkdev_get_by_path(const char* pathname, u32 mode, void* holder) {
  block_device* bdev = lookup_bdev(pathname);
  if (IS_ERR(bdev)) return bdev;
  int err = blkdev_get(bdev, mode, holder);
  if (err) return static_cast<block_device*>(ERR_PTR(err));
  if ((mode & BLK_FMODE_WRITE) && bdev_read_only(bdev)) {
    blkdev_put(bdev, mode);
    return static_cast<block_device*>(ERR_PTR(-EACCES));
  }
  return bdev;
}

int sb_set_blocksize(super_block* sb, int size) {
  if (set_blocksize(sb->s_bdev, size)) return 0;
  sb->s_blocksize = static_cast<u32>(size);
  sb->s_blocksize_bits = static_cast<u8>(__builtin_ctz(static_cast<u32>(size)));
  return sb->s_blocksize;
}

int sb_min_blocksize(super_block* sb, int size) {
  int minsize = static_cast<int>(bdev_logical_block_size(sb->s_bdev));
  if (size < minsize) size = minsize;
  return sb_set_blocksize(sb, size);
}

super_block* freeze_bdev(block_device* bdev) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (++bdev->bd_fsfreeze_count > 1) {
    // Frozen already: the file system, if any, without a reference.
    super_block* sb = get_super(bdev);
    if (sb) drop_super(sb);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  super_block* sb = get_active_super(bdev);
  if (sb) {
    int error = freeze_super(sb);
    deactivate_super(sb);
    if (error) {
      bdev->bd_fsfreeze_count--;
      mutex_unlock(&bdev->bd_fsfreeze_mutex);
      return static_cast<super_block*>(ERR_PTR(error));
    }
  }
  sync_blockdev(bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

int thaw_bdev(block_device* bdev, super_block* sb) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  int error = 0;
  if (bdev->bd_fsfreeze_count && !--bdev->bd_fsfreeze_count && sb) {
    error = thaw_super(sb);
    if (error) bdev->bd_fsfreeze_count++;
  }
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return error;
}

void iterate_bdevs(void (*func)(block_device* bdev, void* arg), void* arg) {
  inode* old = nullptr;
  inode* i;
  // Before the block-device file system is up there is no device cache.
  if (!blockdev_superblock) return;
  spin_lock(&inode_sb_list_lock);
  list_for_each_entry(i, &blockdev_superblock->s_inodes, i_sb_list) {
    address_space* mapping = i->i_mapping;
    spin_lock(&i->i_lock);
    if ((i->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !mapping->nrpages) {
      spin_unlock(&i->i_lock);
      continue;
    }
    __iget(i);
    spin_unlock(&i->i_lock);
    spin_unlock(&inode_sb_list_lock);
    // The previous inode is dropped here, outside the list lock; the
    // current one keeps its place in the list while referenced.
    if (old) iput(old);
    old = i;
    func(I_BDEV(i), arg);
    spin_lock(&inode_sb_list_lock);
  }
  spin_unlock(&inode_sb_list_lock);
  if (old) iput(old);
}

}  // namespace zelvo
