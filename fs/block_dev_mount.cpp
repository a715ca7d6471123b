// Mounting file systems that live on a block device: one instance per
// device, opened for exclusive use by the instance.
#include <zelvo/block_dev.h>

#include <zelvo/address_space.h>

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/rwsem.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int test_bdev_super(super_block* s, void* data) { return s->s_bdev == data; }

int set_bdev_super(super_block* s, void* data) {
  auto* bdev = static_cast<block_device*>(data);
  s->s_bdev = bdev;
  s->s_dev = bdev->bd_dev;
  // The file system's dirty inodes are written back through the queue's
  // device record.
  s->s_bdi = &bdev_get_queue(bdev)->backing_dev_info;
  return 0;
}

}  // namespace

dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data, fill_super_t fill) {
  u32 mode = BLK_FMODE_READ | BLK_FMODE_EXCL;
  if (!(flags & MS_RDONLY)) mode |= BLK_FMODE_WRITE;
  block_device* bdev = blkdev_get_by_path(dev_name, mode, type);
  if (IS_ERR(bdev)) return static_cast<dentry*>(static_cast<void*>(bdev));

  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (bdev->bd_fsfreeze_count > 0) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    blkdev_put(bdev, mode);
    return static_cast<dentry*>(ERR_PTR(-EBUSY));
  }
  super_block* s = sget(type, test_bdev_super, set_bdev_super, flags | static_cast<int>(MS_NOSEC), bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  if (IS_ERR(s)) {
    blkdev_put(bdev, mode);
    return static_cast<dentry*>(static_cast<void*>(s));
  }
  if (s->s_root) {
    if ((flags ^ s->s_flags) & MS_RDONLY) {
      deactivate_locked_super(s);
      blkdev_put(bdev, mode);
      return static_cast<dentry*>(ERR_PTR(-EBUSY));
    }
    // The instance holds its own opening of the device.
    up_write(&s->s_umount);
    blkdev_put(bdev, mode);
    down_write(&s->s_umount);
  } else {
    char b[BDEVNAME_SIZE];
    s->s_mode = mode;
    strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
    sb_set_blocksize(s, static_cast<int>(bdev->bd_block_size));
    int error = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
    if (error) {
      deactivate_locked_super(s);
      return static_cast<dentry*>(ERR_PTR(error));
    }
    s->s_flags |= MS_ACTIVE;
    bdev->bd_super = s;
  }
  return dget(s->s_root);
}

void kill_block_super(super_block* sb) {
  block_device* bdev = sb->s_bdev;
  u32 mode = sb->s_mode;
  bdev->bd_super = nullptr;
  generic_shutdown_super(sb);
  sync_blockdev(bdev);
  WARN_ON_ONCE(!(mode & BLK_FMODE_EXCL));
  blkdev_put(bdev, mode | BLK_FMODE_EXCL);
}

}  // namespace zelvo
