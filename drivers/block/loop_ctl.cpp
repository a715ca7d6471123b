// Loop devices as user space configures them: binding and unbinding a
// backing file, status records, opening and closing, creating and removing
// devices, and the control device /dev/loop-control.
#include "loop_internal.h"

#include <asm/uaccess.h>
#include <zelvo/block_dev.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/miscdevice.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

namespace zelvo {

// From read_write.h, whose READ and WRITE collide with the bio flags.
s64 noop_llseek(file* f, s64 offset, int whence);

namespace {

constexpr u32 LOOPIOC_SET_FD = 0x4C00;
constexpr u32 LOOPIOC_CLR_FD = 0x4C01;
constexpr u32 LOOPIOC_SET_STATUS_OLD = 0x4C02;
constexpr u32 LOOPIOC_GET_STATUS_OLD = 0x4C03;
constexpr u32 LOOPIOC_SET_STATUS64 = 0x4C04;
constexpr u32 LOOPIOC_GET_STATUS64 = 0x4C05;
constexpr u32 LOOPIOC_CHANGE_FD = 0x4C06;
constexpr u32 LOOPIOC_SET_CAPACITY = 0x4C07;
constexpr u32 LOOPCTL_ADD = 0x4C80;
constexpr u32 LOOPCTL_REMOVE = 0x4C81;
constexpr u32 LOOPCTL_GET_FREE = 0x4C82;
constexpr u32 BLKIOC_REREAD_PARTITIONS = 0x2000125F;
constexpr int LOOP_CTRL_MINOR = 237;

idr loop_index_idr;
mutex loop_index_mutex;
int part_shift;
int max_part;
int max_loop;

using namespace loop_internal;

u64 encode_dev(u32 dev) {
  u32 major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
}

bool is_loop_device(file* f) {
  inode* i = f->f_mapping->host;
  return S_ISBLK(i->i_mode) && MAJOR(i->i_rdev) == LOOP_MAJOR;
}

void loop_reread_partitions(loop_dev* lo, block_device* bdev) {
  int rc = ioctl_by_bdev(bdev, BLKIOC_REREAD_PARTITIONS, 0);
  if (rc) printk(KERN_WARNING "%s: partition scan of loop%d (%s) failed (rc=%d)\n", __func__, lo->lo_number,
                 lo->lo_file_name, rc);
}

// ---- sysfs ----

loop_dev* dev_to_loop(device* dev) { return static_cast<loop_dev*>(container_of(dev, gendisk, part0.__dev)->private_data); }

long loop_attr_backing_file_show(device* dev, device_attribute*, char* buf) {
  loop_dev* lo = dev_to_loop(dev);
  spin_lock_irq(&lo->lo_lock);
  char* p = lo->lo_backing_file ? d_path(&lo->lo_backing_file->f_path, buf, PAGE_SIZE - 1) : nullptr;
  spin_unlock_irq(&lo->lo_lock);
  if (!p || IS_ERR(p)) return 0;
  size_t len = strlen(p);
  memmove(buf, p, len);
  buf[len++] = '\n';
  buf[len] = 0;
  return static_cast<long>(len);
}
long loop_attr_offset_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(dev_to_loop(dev)->lo_offset));
}
long loop_attr_sizelimit_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(dev_to_loop(dev)->lo_sizelimit));
}
long loop_attr_autoclear_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", (dev_to_loop(dev)->lo_flags & LO_FLAGS_AUTOCLEAR) ? "1" : "0");
}
long loop_attr_partscan_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", (dev_to_loop(dev)->lo_flags & LO_FLAGS_PARTSCAN) ? "1" : "0");
}

device_attribute loop_attr_backing_file = {{"backing_file", 0444}, loop_attr_backing_file_show, nullptr};
device_attribute loop_attr_offset = {{"offset", 0444}, loop_attr_offset_show, nullptr};
device_attribute loop_attr_sizelimit = {{"sizelimit", 0444}, loop_attr_sizelimit_show, nullptr};
device_attribute loop_attr_autoclear = {{"autoclear", 0444}, loop_attr_autoclear_show, nullptr};
device_attribute loop_attr_partscan = {{"partscan", 0444}, loop_attr_partscan_show, nullptr};
attribute* loop_attrs[] = {&loop_attr_backing_file.attr, &loop_attr_offset.attr, &loop_attr_sizelimit.attr,
                           &loop_attr_autoclear.attr, &loop_attr_partscan.attr, nullptr};
const attribute_group loop_attribute_group = {.name = "loop", .is_visible = nullptr, .attrs = loop_attrs};

// ---- binding ----

int loop_set_fd(loop_dev* lo, u32 mode, block_device* bdev, u32 arg) {
  file* f = fget(arg);
  if (!f) return -EBADF;
  int error = -EBUSY;
  if (lo->lo_state != Lo_unbound) goto out_putf;
  // No chain of loop devices may lead back to this one.
  for (file* f2 = f; is_loop_device(f2);) {
    loop_dev* l = static_cast<loop_dev*>(f2->f_mapping->host->i_bdev->bd_disk
                                             ? f2->f_mapping->host->i_bdev->bd_disk->private_data
                                             : nullptr);
    if (f2->f_mapping->host->i_bdev == bdev) goto out_putf;
    error = -EINVAL;
    if (!l || l->lo_state == Lo_unbound) goto out_putf;
    error = -EBUSY;
    f2 = l->lo_backing_file;
  }
  {
    inode* host = f->f_mapping->host;
    error = -EINVAL;
    if (!S_ISREG(host->i_mode) && !S_ISBLK(host->i_mode)) goto out_putf;
    u32 lo_flags = 0;
    if (!(f->f_mode & FM_WRITE) || !(mode & BLK_FMODE_WRITE) || !f->f_op || (!f->f_op->write && !f->f_op->aio_write))
      lo_flags |= LO_FLAGS_READ_ONLY;
    u32 lo_blocksize = S_ISBLK(host->i_mode) ? host->i_bdev->bd_block_size : PAGE_SIZE;
    u64 size = backing_size(lo->lo_offset, lo->lo_sizelimit, f);
    set_device_ro(bdev, (lo_flags & LO_FLAGS_READ_ONLY) != 0);
    lo->lo_blocksize = lo_blocksize;
    lo->lo_device = bdev;
    lo->lo_flags = lo_flags;
    lo->lo_backing_file = f;
    lo->transfer = copy_transfer();
    lo->ioctl = nullptr;
    lo->lo_sizelimit = 0;
    save_gfp(lo, f);
    if (!(lo_flags & LO_FLAGS_READ_ONLY) && f->f_op->fsync) blk_queue_flush(lo->lo_queue, IOF_FLUSH);
    set_capacity(lo->lo_disk, size);
    bd_set_size(bdev, static_cast<s64>(size << 9));
    sysfs_create_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
    kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
    set_blocksize(bdev, static_cast<int>(lo_blocksize));
    error = start_worker(lo);
    if (error) {
      sysfs_remove_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
      mapping_set_gfp_mask(f->f_mapping, lo->old_gfp_mask);
      lo->lo_device = nullptr;
      lo->lo_backing_file = nullptr;
      lo->lo_flags = 0;
      set_capacity(lo->lo_disk, 0);
      invalidate_bdev(bdev);
      bd_set_size(bdev, 0);
      kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
      lo->lo_state = Lo_unbound;
      goto out_putf;
    }
    if (part_shift) lo->lo_flags |= LO_FLAGS_PARTSCAN;
    if (lo->lo_flags & LO_FLAGS_PARTSCAN) loop_reread_partitions(lo, bdev);
    // The binding holds the device record until unbinding.
    bdgrab(bdev);
    return 0;
  }
out_putf:
  fput(f);
  return error;
}

// Unbinds; called with lo_ctl_mutex held, which it releases before the
// backing file is dropped.
int loop_clr_fd(loop_dev* lo) {
  file* filp = lo->lo_backing_file;
  if (lo->lo_state != Lo_bound) {
    mutex_unlock(&lo->lo_ctl_mutex);
    return -ENXIO;
  }
  // Others still have it open: unbind at the last close.
  if (lo->lo_refcnt > 1) {
    lo->lo_flags |= LO_FLAGS_AUTOCLEAR;
    mutex_unlock(&lo->lo_ctl_mutex);
    return 0;
  }
  if (!filp) {
    mutex_unlock(&lo->lo_ctl_mutex);
    return -EINVAL;
  }
  gfp_t gfp = lo->old_gfp_mask;
  block_device* bdev = lo->lo_device;
  stop_worker(lo);
  spin_lock_irq(&lo->lo_lock);
  lo->lo_backing_file = nullptr;
  spin_unlock_irq(&lo->lo_lock);
  release_xfer(lo);
  lo->transfer = nullptr;
  lo->ioctl = nullptr;
  lo->lo_device = nullptr;
  lo->lo_encryption = nullptr;
  lo->lo_offset = 0;
  lo->lo_sizelimit = 0;
  lo->lo_encrypt_key_size = 0;
  memset(lo->lo_encrypt_key, 0, LO_KEY_SIZE);
  memset(lo->lo_crypt_name, 0, LO_NAME_SIZE);
  memset(lo->lo_file_name, 0, LO_NAME_SIZE);
  if (bdev) {
    bdput(bdev);
    invalidate_bdev(bdev);
  }
  set_capacity(lo->lo_disk, 0);
  sysfs_remove_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
  if (bdev) {
    bd_set_size(bdev, 0);
    kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
  }
  mapping_set_gfp_mask(filp->f_mapping, gfp);
  lo->lo_state = Lo_unbound;
  if ((lo->lo_flags & LO_FLAGS_PARTSCAN) && bdev) loop_reread_partitions(lo, bdev);
  lo->lo_flags = 0;
  if (!part_shift) lo->lo_disk->flags |= GENHD_FL_NO_PART_SCAN;
  mutex_unlock(&lo->lo_ctl_mutex);
  fput(filp);
  return 0;
}

int loop_change_fd(loop_dev* lo, u32 arg) {
  if (lo->lo_state != Lo_bound) return -ENXIO;
  if (!(lo->lo_flags & LO_FLAGS_READ_ONLY)) return -EINVAL;
  file* f = fget(arg);
  if (!f) return -EBADF;
  inode* host = f->f_mapping->host;
  file* old = lo->lo_backing_file;
  if ((!S_ISREG(host->i_mode) && !S_ISBLK(host->i_mode)) ||
      backing_size(lo->lo_offset, lo->lo_sizelimit, old) != backing_size(lo->lo_offset, lo->lo_sizelimit, f)) {
    fput(f);
    return -EINVAL;
  }
  switch_file(lo, f);
  fput(old);
  if (lo->lo_flags & LO_FLAGS_PARTSCAN) loop_reread_partitions(lo, lo->lo_device);
  return 0;
}

// ---- status ----

// Discards punch holes in the backing file: offered when its file system
// can do that and no key transforms the data.
void loop_config_discard(loop_dev* lo) {
  file* f = lo->lo_backing_file;
  blkdev_queue* q = lo->lo_queue;
  queue_limits& l = q->limits;
  if (!f->f_op->fallocate || lo->lo_encrypt_key_size) {
    l.discard_granularity = 0;
    l.discard_alignment = 0;
    l.max_discard_sectors = 0;
    l.discard_zeroes_data = 0;
    queue_flag_clear(q, QF_DISCARD);
    return;
  }
  l.discard_granularity = f->f_mapping->host->i_sb->s_blocksize;
  l.discard_alignment = 0;
  l.max_discard_sectors = 0xFFFFFFFFu >> 9;
  l.discard_zeroes_data = 1;
  queue_flag_set(q, QF_DISCARD);
}

int loop_set_status(loop_dev* lo, const loop_status64* info) {
  if (lo->lo_encrypt_key_size && !uid_eq(lo->lo_key_owner, current_cred()->uid) && !capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (lo->lo_state != Lo_bound) return -ENXIO;
  if (info->lo_encrypt_key_size > LO_KEY_SIZE) return -EINVAL;
  int err = release_xfer(lo);
  if (err) return err;
  loop_transfer_ops* xfer = nullptr;
  if (info->lo_encrypt_type) {
    xfer = transfer_of_type(info->lo_encrypt_type);
    if (!xfer) return -EINVAL;
  }
  err = init_xfer(lo, xfer, info);
  if (err) return err;
  if (lo->lo_offset != static_cast<s64>(info->lo_offset) || lo->lo_sizelimit != static_cast<s64>(info->lo_sizelimit))
    if (figure_size(lo, static_cast<s64>(info->lo_offset), static_cast<s64>(info->lo_sizelimit))) return -EFBIG;
  // The key in force until now decides, as the transfer changes below.
  loop_config_discard(lo);
  memcpy(lo->lo_file_name, info->lo_file_name, LO_NAME_SIZE);
  memcpy(lo->lo_crypt_name, info->lo_crypt_name, LO_NAME_SIZE);
  lo->lo_file_name[LO_NAME_SIZE - 1] = 0;
  lo->lo_crypt_name[LO_NAME_SIZE - 1] = 0;
  lo->transfer = xfer ? xfer->transfer : copy_transfer();
  lo->ioctl = xfer ? xfer->ioctl : nullptr;
  lo->lo_flags = (lo->lo_flags & ~LO_FLAGS_AUTOCLEAR) | (info->lo_flags & LO_FLAGS_AUTOCLEAR);
  lo->lo_encrypt_key_size = static_cast<int>(info->lo_encrypt_key_size);
  lo->lo_init[0] = static_cast<u32>(info->lo_init[0]);
  lo->lo_init[1] = static_cast<u32>(info->lo_init[1]);
  if (info->lo_encrypt_key_size) {
    memcpy(lo->lo_encrypt_key, info->lo_encrypt_key, info->lo_encrypt_key_size);
    lo->lo_key_owner = current_cred()->uid;
  }
  if ((info->lo_flags & LO_FLAGS_PARTSCAN) && !(lo->lo_flags & LO_FLAGS_PARTSCAN)) {
    lo->lo_flags |= LO_FLAGS_PARTSCAN;
    lo->lo_disk->flags &= ~GENHD_FL_NO_PART_SCAN;
    loop_reread_partitions(lo, lo->lo_device);
  }
  return 0;
}

int loop_get_status(loop_dev* lo, loop_status64* info) {
  if (lo->lo_state != Lo_bound) return -ENXIO;
  file* f = lo->lo_backing_file;
  kstat stat;
  int error = vfs_getattr(&f->f_path, &stat);
  if (error) return error;
  memset(info, 0, sizeof(*info));
  info->lo_number = static_cast<u32>(lo->lo_number);
  info->lo_device = encode_dev(stat.dev);
  info->lo_inode = stat.ino;
  info->lo_rdevice = encode_dev(lo->lo_device ? stat.rdev : stat.dev);
  info->lo_offset = static_cast<u64>(lo->lo_offset);
  info->lo_sizelimit = static_cast<u64>(lo->lo_sizelimit);
  info->lo_flags = lo->lo_flags;
  memcpy(info->lo_file_name, lo->lo_file_name, LO_NAME_SIZE);
  memcpy(info->lo_crypt_name, lo->lo_crypt_name, LO_NAME_SIZE);
  info->lo_encrypt_type = lo->lo_encryption ? static_cast<u32>(lo->lo_encryption->number) : 0;
  if (lo->lo_encrypt_key_size && capable(CAP_SYS_ADMIN)) {
    info->lo_encrypt_key_size = static_cast<u32>(lo->lo_encrypt_key_size);
    memcpy(info->lo_encrypt_key, lo->lo_encrypt_key, static_cast<u32>(lo->lo_encrypt_key_size));
  }
  return 0;
}

void status_from_old(const loop_status_old* old, loop_status64* info) {
  memset(info, 0, sizeof(*info));
  info->lo_number = static_cast<u32>(old->lo_number);
  info->lo_device = old->lo_device;
  info->lo_inode = old->lo_inode;
  info->lo_rdevice = old->lo_rdevice;
  info->lo_offset = static_cast<u64>(static_cast<s64>(old->lo_offset));
  info->lo_sizelimit = 0;
  info->lo_encrypt_type = static_cast<u32>(old->lo_encrypt_type);
  info->lo_encrypt_key_size = static_cast<u32>(old->lo_encrypt_key_size);
  info->lo_flags = static_cast<u32>(old->lo_flags);
  u8* name = info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI ? info->lo_crypt_name : info->lo_file_name;
  memcpy(name, old->lo_name, LO_NAME_SIZE);
  memcpy(info->lo_encrypt_key, old->lo_encrypt_key, LO_KEY_SIZE);
  info->lo_init[0] = old->lo_init[0];
  info->lo_init[1] = old->lo_init[1];
}

int status_to_old(const loop_status64* info, loop_status_old* old) {
  memset(old, 0, sizeof(*old));
  old->lo_number = static_cast<s32>(info->lo_number);
  old->lo_device = static_cast<u32>(info->lo_device);
  old->lo_inode = static_cast<u32>(info->lo_inode);
  old->lo_rdevice = static_cast<u32>(info->lo_rdevice);
  old->lo_offset = static_cast<s32>(info->lo_offset);
  old->lo_encrypt_type = static_cast<s32>(info->lo_encrypt_type);
  old->lo_encrypt_key_size = static_cast<s32>(info->lo_encrypt_key_size);
  old->lo_flags = static_cast<s32>(info->lo_flags);
  const u8* name = info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI ? info->lo_crypt_name : info->lo_file_name;
  memcpy(old->lo_name, name, LO_NAME_SIZE);
  memcpy(old->lo_encrypt_key, info->lo_encrypt_key, LO_KEY_SIZE);
  old->lo_init[0] = static_cast<u32>(info->lo_init[0]);
  old->lo_init[1] = static_cast<u32>(info->lo_init[1]);
  if (old->lo_device != info->lo_device || old->lo_rdevice != info->lo_rdevice || old->lo_inode != info->lo_inode ||
      static_cast<u64>(static_cast<s64>(old->lo_offset)) != info->lo_offset)
    return -EOVERFLOW;
  return 0;
}

int loop_ioctl_status(loop_dev* lo, u32 cmd, u32 arg) {
  loop_status64 info;
  if (cmd == LOOPIOC_SET_STATUS64 || cmd == LOOPIOC_SET_STATUS_OLD) {
    if (cmd == LOOPIOC_SET_STATUS64) {
      if (copy_from_user(&info, arg, sizeof(info))) return -EFAULT;
    } else {
      loop_status_old old;
      if (copy_from_user(&old, arg, sizeof(old))) return -EFAULT;
      status_from_old(&old, &info);
    }
    return loop_set_status(lo, &info);
  }
  if (!arg) return -EINVAL;
  int err = loop_get_status(lo, &info);
  if (err) return err;
  if (cmd == LOOPIOC_GET_STATUS64) return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
  loop_status_old old;
  err = status_to_old(&info, &old);
  if (err) return err;
  return copy_to_user(arg, &old, sizeof(old)) ? -EFAULT : 0;
}

int loop_set_capacity(loop_dev* lo) {
  if (lo->lo_state != Lo_bound) return -ENXIO;
  return figure_size(lo, lo->lo_offset, lo->lo_sizelimit);
}

int lo_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg) {
  auto* lo = static_cast<loop_dev*>(bdev->bd_disk->private_data);
  mutex_lock(&lo->lo_ctl_mutex);
  int err;
  bool may_configure = (mode & BLK_FMODE_WRITE) || capable(CAP_SYS_ADMIN);
  switch (cmd) {
    case LOOPIOC_SET_FD: err = loop_set_fd(lo, mode, bdev, arg); break;
    case LOOPIOC_CHANGE_FD: err = loop_change_fd(lo, arg); break;
    case LOOPIOC_CLR_FD: return loop_clr_fd(lo);  // releases lo_ctl_mutex
    case LOOPIOC_SET_STATUS_OLD:
    case LOOPIOC_SET_STATUS64:
      err = may_configure ? loop_ioctl_status(lo, cmd, arg) : -EPERM;
      break;
    case LOOPIOC_GET_STATUS_OLD:
    case LOOPIOC_GET_STATUS64: err = loop_ioctl_status(lo, cmd, arg); break;
    case LOOPIOC_SET_CAPACITY: err = may_configure ? loop_set_capacity(lo) : -EPERM; break;
    default: err = lo->ioctl ? lo->ioctl(lo, static_cast<int>(cmd), arg) : -EINVAL;
  }
  mutex_unlock(&lo->lo_ctl_mutex);
  return err;
}

// ---- open and release ----

int lo_open(block_device* bdev, u32) {
  mutex_lock(&loop_index_mutex);
  auto* lo = static_cast<loop_dev*>(bdev->bd_disk->private_data);
  if (!lo) {
    mutex_unlock(&loop_index_mutex);
    return -ENXIO;
  }
  mutex_lock(&lo->lo_ctl_mutex);
  lo->lo_refcnt++;
  mutex_unlock(&lo->lo_ctl_mutex);
  mutex_unlock(&loop_index_mutex);
  return 0;
}

void lo_release(gendisk* disk, u32) {
  auto* lo = static_cast<loop_dev*>(disk->private_data);
  mutex_lock(&lo->lo_ctl_mutex);
  if (--lo->lo_refcnt) {
    mutex_unlock(&lo->lo_ctl_mutex);
    return;
  }
  if (lo->lo_flags & LO_FLAGS_AUTOCLEAR) {
    // The last close unbinds; loop_clr_fd releases the mutex.
    if (lo->lo_state == Lo_bound) {
      loop_clr_fd(lo);
      return;
    }
  } else if (lo->lo_thread) {
    // Everything queued is served before the device is left alone.
    switch_file(lo, nullptr);
  }
  mutex_unlock(&lo->lo_ctl_mutex);
}

const block_device_operations lo_fops = {.open = lo_open, .release = lo_release, .ioctl = lo_ioctl,
                                         .unlock_native_capacity = nullptr, .revalidate_disk = nullptr,
                                         .getgeo = nullptr, .owner = nullptr};

// ---- creating and removing devices ----

int loop_add(loop_dev** out, int i) {
  auto* lo = static_cast<loop_dev*>(kzalloc(sizeof(loop_dev), GFP_KERNEL));
  if (!lo) return -ENOMEM;
  int err = i >= 0 ? idr_alloc(&loop_index_idr, lo, i, i + 1, GFP_KERNEL)
                   : idr_alloc(&loop_index_idr, lo, 0, 0, GFP_KERNEL);
  if (err == -ENOSPC && i >= 0) err = -EEXIST;
  if (err < 0) {
    kfree(lo);
    return err;
  }
  i = err;
  lo->lo_queue = blk_alloc_queue(GFP_KERNEL);
  lo->lo_disk = lo->lo_queue ? alloc_disk(1 << part_shift) : nullptr;
  if (!lo->lo_disk) {
    if (lo->lo_queue) blk_cleanup_queue(lo->lo_queue);
    idr_remove(&loop_index_idr, i);
    kfree(lo);
    return -ENOMEM;
  }
  mutex_init(&lo->lo_ctl_mutex);
  spin_lock_init(&lo->lo_lock);
  init_waitqueue_head(&lo->lo_event);
  init_waitqueue_head(&lo->lo_req_wait);
  lo->lo_number = i;
  gendisk* disk = lo->lo_disk;
  if (!part_shift) disk->flags |= GENHD_FL_NO_PART_SCAN;
  disk->flags |= GENHD_FL_EXT_DEVT;
  disk->major = static_cast<int>(LOOP_MAJOR);
  disk->first_minor = i << part_shift;
  disk->fops = &lo_fops;
  disk->private_data = lo;
  disk->queue = lo->lo_queue;
  snprintf(disk->disk_name, sizeof(disk->disk_name), "loop%d", i);
  add_disk(disk);
  *out = lo;
  return i;
}

void loop_remove(loop_dev* lo) {
  del_gendisk(lo->lo_disk);
  blk_cleanup_queue(lo->lo_queue);
  put_disk(lo->lo_disk);
  kfree(lo);
}

int find_free_cb(int, void* ptr, void* data) {
  auto* lo = static_cast<loop_dev*>(ptr);
  auto** found = static_cast<loop_dev**>(data);
  if (lo->lo_state == Lo_unbound) {
    *found = lo;
    return 1;
  }
  return 0;
}

// The device of index i, created when missing; null on failure.
loop_dev* loop_lookup_or_add(int i) {
  auto* lo = static_cast<loop_dev*>(idr_lookup(&loop_index_idr, i));
  if (lo) return lo;
  return loop_add(&lo, i) < 0 ? nullptr : lo;
}

kobject* loop_probe(dev_t dev, int* part, void*) {
  // The number is the disk's own, not one of its partitions.
  *part = 0;
  mutex_lock(&loop_index_mutex);
  loop_dev* lo = loop_lookup_or_add(static_cast<int>(MINOR(dev) >> part_shift));
  kobject* kobj = nullptr;
  if (lo && get_disk(lo->lo_disk)) kobj = &disk_to_dev(lo->lo_disk)->kobj;
  mutex_unlock(&loop_index_mutex);
  return kobj;
}

s32 loop_control_ioctl(file*, u32 cmd, u32 parm) {
  mutex_lock(&loop_index_mutex);
  loop_dev* lo = nullptr;
  int ret = -ENOSYS;
  int index = static_cast<int>(parm);
  switch (cmd) {
    case LOOPCTL_ADD:
      ret = idr_lookup(&loop_index_idr, index) ? -EEXIST : loop_add(&lo, index);
      break;
    case LOOPCTL_REMOVE:
      lo = index >= 0 ? static_cast<loop_dev*>(idr_lookup(&loop_index_idr, index)) : nullptr;
      if (!lo) {
        ret = -ENODEV;
        break;
      }
      mutex_lock(&lo->lo_ctl_mutex);
      ret = (lo->lo_state != Lo_unbound || lo->lo_refcnt > 0) ? -EBUSY : index;
      mutex_unlock(&lo->lo_ctl_mutex);
      if (ret < 0) break;
      lo->lo_disk->private_data = nullptr;
      idr_remove(&loop_index_idr, index);
      loop_remove(lo);
      break;
    case LOOPCTL_GET_FREE:
      idr_for_each(&loop_index_idr, find_free_cb, &lo);
      ret = lo ? lo->lo_number : loop_add(&lo, -1);
      break;
  }
  mutex_unlock(&loop_index_mutex);
  return ret;
}

const file_operations loop_ctl_fops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = loop_control_ioctl,
    .compat_ioctl = loop_control_ioctl,
    .open = nonseekable_open,
};

miscdevice loop_misc = {.minor = LOOP_CTRL_MINOR, .name = "loop-control", .fops = &loop_ctl_fops,
                        .list = {}, .parent = nullptr, .dev = nullptr, .nodename = nullptr, .mode = 0};

int release_users_cb(int, void* ptr, void* data) {
  auto* lo = static_cast<loop_dev*>(ptr);
  mutex_lock(&lo->lo_ctl_mutex);
  if (lo->lo_encryption == data) release_xfer(lo);
  mutex_unlock(&lo->lo_ctl_mutex);
  return 0;
}

}  // namespace

// "max_loop=": the number of devices made at start-up, in any base.
int max_loop_setup(char* str) {
  max_loop = static_cast<int>(simple_strtol(str, nullptr, 0));
  return 1;
}
__setup("max_loop=", max_loop_setup);
module_param_named_full("loop.max_loop", loop_max_loop, max_loop, int, 0444);
module_param_named_full("loop.max_part", loop_max_part, max_part, int, 0444);

void loop_release_users_of(loop_transfer_ops* xfer) { idr_for_each(&loop_index_idr, release_users_cb, xfer); }

int loop_init() {
  static bool done;
  if (done) return 0;
  INIT_LIST_HEAD(&loop_misc.list);
  int err = misc_register(&loop_misc);
  if (err < 0) return err;
  part_shift = 0;
  if (max_part > 0) {
    part_shift = 32 - __builtin_clz(static_cast<u32>(max_part));
    max_part = (1 << part_shift) - 1;
  }
  if ((1ul << part_shift) > DISK_MAX_PARTS || max_loop > (1l << (MINORBITS - part_shift))) {
    misc_deregister(&loop_misc);
    return -EINVAL;
  }
  u32 range, nr;
  if (max_loop) {
    nr = static_cast<u32>(max_loop);
    range = static_cast<u32>(max_loop) << part_shift;
  } else {
    nr = 8;
    range = 1u << MINORBITS;
  }
  if (register_blkdev(LOOP_MAJOR, "loop")) {
    misc_deregister(&loop_misc);
    return -EIO;
  }
  idr_init(&loop_index_idr);
  mutex_init(&loop_index_mutex);
  blk_register_region(MKDEV(LOOP_MAJOR, 0), range, nullptr, loop_probe, nullptr, nullptr);
  mutex_lock(&loop_index_mutex);
  for (u32 i = 0; i < nr; i++) {
    loop_dev* lo;
    loop_add(&lo, static_cast<int>(i));
  }
  mutex_unlock(&loop_index_mutex);
  done = true;
  printk(KERN_INFO "loop: module loaded\n");
  return 0;
}
device_initcall(loop_init);

}  // namespace zelvo
