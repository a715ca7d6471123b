// The ioctls every block device understands, whatever its driver: size and
// block-size queries, read-only marking, cache flushing, partition rescans
// and partition editing. Other commands go to the driver.
#include <zelvo/block_dev.h>

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 BLKIOC_SET_READONLY = 0x2000125D;
constexpr u32 BLKIOC_GET_READONLY = 0x2000125E;
constexpr u32 BLKIOC_REREAD_PARTITIONS_CMD = 0x2000125F;
constexpr u32 BLKIOC_GET_SECTORS32 = 0x20001260;
constexpr u32 BLKIOC_FLUSH_BUFFERS = 0x20001261;
constexpr u32 BLKIOC_GET_MAX_SECTORS = 0x20001267;
constexpr u32 BLKIOC_GET_LOGICAL_BLOCK_SIZE = 0x20001268;
constexpr u32 BLKIOC_PARTITION_CONTROL_CMD = 0x20001269;
constexpr u32 BLKIOC_SET_READAHEAD = 0x20001262;
constexpr u32 BLKIOC_GET_READAHEAD = 0x20001263;
constexpr u32 BLKIOC_SET_FS_READAHEAD = 0x20001264;
constexpr u32 BLKIOC_GET_FS_READAHEAD = 0x20001265;
constexpr u32 BLKIOC_GET_BLOCK_SIZE = 0x40041270;
constexpr u32 BLKIOC_SET_BLOCK_SIZE = 0x80041271;
constexpr u32 BLKIOC_GET_BYTES64 = 0x40041272;
constexpr u32 BLKIOC_TRACE_SETUP = 0xC0481273;
constexpr u32 BLKIOC_TRACE_START = 0x20001274;
constexpr u32 BLKIOC_TRACE_STOP = 0x20001275;
constexpr u32 BLKIOC_TRACE_TEARDOWN = 0x20001276;
constexpr u32 BLKIOC_DISCARD = 0x20001277;
constexpr u32 BLKIOC_GET_IO_MIN = 0x20001278;
constexpr u32 BLKIOC_GET_IO_OPT = 0x20001279;
constexpr u32 BLKIOC_GET_ALIGNMENT_OFFSET = 0x2000127A;
constexpr u32 BLKIOC_GET_PHYSICAL_BLOCK_SIZE = 0x2000127B;
constexpr u32 BLKIOC_GET_DISCARD_ZEROES = 0x2000127C;
constexpr u32 BLKIOC_SECURE_DISCARD = 0x2000127D;
constexpr u32 BLKIOC_GET_ROTATIONAL = 0x2000127E;
constexpr u32 BLKIOC_ZEROOUT = 0x2000127F;
constexpr u32 HDIOC_GET_GEOMETRY = 0x00000301;

constexpr int BLKPG_ADD_PARTITION = 1;
constexpr int BLKPG_DEL_PARTITION = 2;
constexpr int BLKPG_RESIZE_PARTITION = 3;

struct blkpg_request {
  s32 op;
  s32 flags;
  s32 datalen;
  u32 data;  // user address of a blkpg_part
};
static_assert(sizeof(blkpg_request) == 16);

struct blkpg_part {
  s64 start;
  s64 length;
  s32 pno;
  char devname[64];
  char volname[64];
  u8 pad[4];
};
static_assert(sizeof(blkpg_part) == 152);

bool is_unrecognized_ioctl(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

int __blkdev_driver_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg) {
  gendisk* disk = bdev->bd_disk;
  if (disk->fops->ioctl) return disk->fops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}

// Whether [start, start + length) meets a partition other than skip.
bool overlaps_partition(gendisk* disk, s64 start, s64 length, int skip) {
  disk_part_tbl* ptbl = disk->part_tbl;
  for (u32 i = 1; i < ptbl->len; ++i) {
    hd_struct* part = ptbl->part[i];
    if (!part || static_cast<int>(i) == skip) continue;
    s64 pstart = static_cast<s64>(part->start_sect), plen = static_cast<s64>(part->nr_sects);
    if (!(start + length <= pstart || start >= pstart + plen)) return true;
  }
  return false;
}

// A range of sectors the disk can hold: not negative and not past the
// capacity.
bool range_on_disk(gendisk* disk, s64 start, s64 length) {
  u64 capacity = get_capacity(disk);
  return start >= 0 && length >= 0 && static_cast<u64>(start) <= capacity &&
         static_cast<u64>(length) <= capacity - static_cast<u64>(start);
}

int blkpg_add(block_device* bdev, gendisk* disk, const blkpg_part& p) {
  s64 start = p.start >> 9, length = p.length >> 9;
  if (p.start < 0 || p.length < 0 || !range_on_disk(disk, start, length)) return -EINVAL;
  mutex_lock(&bdev->bd_mutex);
  int ret = 0;
  if (overlaps_partition(disk, start, length, -1)) ret = -EBUSY;
  if (!ret) {
    hd_struct* part = add_partition(disk, p.pno, static_cast<u64>(start), static_cast<u64>(length),
                                    0, nullptr);
    if (IS_ERR(part)) ret = static_cast<int>(PTR_ERR(part));
  }
  mutex_unlock(&bdev->bd_mutex);
  return ret;
}

int blkpg_delete(block_device* bdev, gendisk* disk, int partno) {
  block_device* pbdev = bdget_disk(disk, partno);
  if (!pbdev) return -ENXIO;
  mutex_lock(&pbdev->bd_mutex);
  int ret = 0;
  if (pbdev->bd_openers) {
    ret = -EBUSY;
  } else {
    fsync_bdev(pbdev);
    invalidate_bdev(pbdev);
    mutex_lock(&bdev->bd_mutex);
    delete_partition(disk, partno);
    mutex_unlock(&bdev->bd_mutex);
  }
  mutex_unlock(&pbdev->bd_mutex);
  bdput(pbdev);
  return ret;
}

int blkpg_resize(block_device* bdev, gendisk* disk, const blkpg_part& p) {
  s64 start = p.start >> 9, length = p.length >> 9;
  if (p.start < 0 || p.length < 0 || !range_on_disk(disk, start, length)) return -EINVAL;
  hd_struct* part = disk_get_part(disk, p.pno);
  if (!part) return -ENXIO;
  block_device* pbdev = bdget(part_devt(part));
  if (!pbdev) {
    disk_put_part(part);
    return -ENOMEM;
  }
  mutex_lock(&pbdev->bd_mutex);
  mutex_lock(&bdev->bd_mutex);
  int ret = 0;
  if (start != static_cast<s64>(part->start_sect)) ret = -EINVAL;
  else if (overlaps_partition(disk, start, length, p.pno)) ret = -EBUSY;
  if (!ret) {
    part->nr_sects = static_cast<u64>(length);
    i_size_write(pbdev->bd_inode, p.length);
  }
  mutex_unlock(&bdev->bd_mutex);
  mutex_unlock(&pbdev->bd_mutex);
  bdput(pbdev);
  disk_put_part(part);
  return ret;
}

int blkpg_ioctl(block_device* bdev, u32 arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  blkpg_request req;
  blkpg_part p;
  if (copy_from_user(&req, arg, sizeof(req))) return -EFAULT;
  if (copy_from_user(&p, req.data, sizeof(p))) return -EFAULT;
  gendisk* disk = bdev->bd_disk;
  if (bdev != bdev->bd_contains) return -EINVAL;
  if (p.pno <= 0) return -EINVAL;
  switch (req.op) {
    case BLKPG_ADD_PARTITION: return blkpg_add(bdev, disk, p);
    case BLKPG_DEL_PARTITION: return blkpg_delete(bdev, disk, p.pno);
    case BLKPG_RESIZE_PARTITION: return blkpg_resize(bdev, disk, p);
    default: return -EINVAL;
  }
}

int blkdev_reread_part(block_device* bdev) {
  gendisk* disk = bdev->bd_disk;
  if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (!mutex_trylock(&bdev->bd_mutex)) return -EBUSY;
  int res = rescan_partitions(disk, bdev);
  mutex_unlock(&bdev->bd_mutex);
  return res;
}

int put_u32(u32 arg, u32 value) { return put_user(value, arg) ? -EFAULT : 0; }
int put_u16(u32 arg, u16 value) { return put_user(value, arg) ? -EFAULT : 0; }

// Discard, secure discard and zero-out of a byte range of whole sectors
// within the device.
int blk_range_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg) {
  if (!(mode & BLK_FMODE_WRITE)) return -EBADF;
  u64 range[2];
  if (copy_from_user(range, arg, sizeof(range))) return -EFAULT;
  u64 start = range[0], len = range[1];
  if ((start & 511) || (len & 511)) return -EINVAL;
  start >>= 9;
  len >>= 9;
  u64 size = static_cast<u64>(i_size_read(bdev->bd_inode)) >> 9;
  if (start > size || len > size - start) return -EINVAL;
  if (cmd == BLKIOC_ZEROOUT) return blkdev_issue_zeroout(bdev, start, len, GFP_KERNEL);
  return blkdev_issue_discard(bdev, start, len, GFP_KERNEL, cmd == BLKIOC_SECURE_DISCARD ? BLKDEV_DISCARD_SECURE : 0);
}

int blkdev_set_block_size(block_device* bdev, u32 mode, u32 arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  if (!arg) return -EINVAL;
  s32 n;
  if (get_user(n, arg)) return -EFAULT;
  // Claimed for the change unless the opener already holds it.
  bool claim = !(mode & BLK_FMODE_EXCL);
  if (claim) {
    bdgrab(bdev);
    if (blkdev_get(bdev, mode | BLK_FMODE_EXCL, &n) < 0) return -EBUSY;
  }
  int ret = set_blocksize(bdev, n);
  if (claim) blkdev_put(bdev, mode | BLK_FMODE_EXCL);
  return ret;
}

int blkdev_getgeo(block_device* bdev, u32 arg) {
  gendisk* disk = bdev->bd_disk;
  if (!arg) return -EINVAL;
  if (!disk->fops->getgeo) return -ENOTTY;
  disk_geometry geo;
  memset(&geo, 0, sizeof(geo));
  geo.start = static_cast<u32>(bdev->bd_part->start_sect);
  int ret = disk->fops->getgeo(bdev, &geo);
  if (ret) return ret;
  return copy_to_user(arg, &geo, sizeof(geo)) ? -EFAULT : 0;
}

}  // namespace

int blkdev_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg) {
  s64 size = i_size_read(bdev->bd_inode);
  int ret;
  switch (cmd) {
    case BLKIOC_FLUSH_BUFFERS:
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
      if (!is_unrecognized_ioctl(ret)) return ret;
      fsync_bdev(bdev);
      invalidate_bdev(bdev);
      return 0;
    case BLKIOC_SET_READONLY: {
      ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
      if (!is_unrecognized_ioctl(ret)) return ret;
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      s32 n;
      if (get_user(n, arg)) return -EFAULT;
      set_device_ro(bdev, n != 0);
      return 0;
    }
    case BLKIOC_GET_READONLY: return put_u32(arg, bdev_read_only(bdev) != 0);
    case BLKIOC_REREAD_PARTITIONS_CMD: return blkdev_reread_part(bdev);
    case BLKIOC_GET_SECTORS32:
      if ((size >> 9) > 0xFFFFFFFFll) return -EFBIG;
      return put_u32(arg, static_cast<u32>(size >> 9));
    case BLKIOC_GET_MAX_SECTORS:
      return put_user(static_cast<u16>(queue_max_sectors(bdev_get_queue(bdev))), arg) ? -EFAULT : 0;
    case BLKIOC_GET_LOGICAL_BLOCK_SIZE: return put_u32(arg, bdev_logical_block_size(bdev));
    case BLKIOC_PARTITION_CONTROL_CMD: return blkpg_ioctl(bdev, arg);
    case BLKIOC_GET_BLOCK_SIZE: return put_u32(arg, bdev->bd_block_size);
    case BLKIOC_SET_READAHEAD:
    case BLKIOC_SET_FS_READAHEAD:
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      if (!bdev_get_queue(bdev)) return -ENOTTY;
      bdev_get_queue(bdev)->backing_dev_info.ra_pages = arg * 512 / PAGE_SIZE;
      return 0;
    case BLKIOC_GET_READAHEAD:
    case BLKIOC_GET_FS_READAHEAD:
      if (!arg) return -EINVAL;
      if (!bdev_get_queue(bdev)) return -ENOTTY;
      return put_u32(arg, bdev_get_queue(bdev)->backing_dev_info.ra_pages * PAGE_SIZE / 512);
    case BLKIOC_SET_BLOCK_SIZE: return blkdev_set_block_size(bdev, mode, arg);
    case BLKIOC_TRACE_SETUP:
    case BLKIOC_TRACE_START:
    case BLKIOC_TRACE_STOP:
    case BLKIOC_TRACE_TEARDOWN: return -ENOTTY;
    case BLKIOC_DISCARD:
    case BLKIOC_SECURE_DISCARD:
    case BLKIOC_ZEROOUT: return blk_range_ioctl(bdev, mode, cmd, arg);
    case BLKIOC_GET_IO_MIN: return put_u32(arg, bdev_get_queue(bdev)->limits.io_min);
    case BLKIOC_GET_IO_OPT: return put_u32(arg, bdev_get_queue(bdev)->limits.io_opt);
    case BLKIOC_GET_ALIGNMENT_OFFSET: {
      blkdev_queue* q = bdev_get_queue(bdev);
      s32 off = q->limits.misaligned ? -1
                : bdev != bdev->bd_contains ? static_cast<s32>(bdev->bd_part->alignment_offset)
                                            : static_cast<s32>(q->limits.alignment_offset);
      return put_u32(arg, static_cast<u32>(off));
    }
    case BLKIOC_GET_PHYSICAL_BLOCK_SIZE: return put_u32(arg, bdev_get_queue(bdev)->limits.physical_block_size);
    case BLKIOC_GET_DISCARD_ZEROES: {
      const queue_limits& l = bdev_get_queue(bdev)->limits;
      return put_u32(arg, l.max_discard_sectors && l.discard_zeroes_data);
    }
    case BLKIOC_GET_ROTATIONAL: return put_u16(arg, !blk_queue_flag(bdev_get_queue(bdev), QF_NONROT));
    case HDIOC_GET_GEOMETRY: return blkdev_getgeo(bdev, arg);
    case BLKIOC_GET_BYTES64: {
      u64 bytes = static_cast<u64>(size);
      return copy_to_user(arg, &bytes, sizeof(bytes)) ? -EFAULT : 0;
    }
    default: return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
  }
}

int ioctl_by_bdev(block_device* bdev, u32 cmd, u32 arg) {
  u32 old_fs = get_fs();
  set_fs(KERNEL_DS);
  int res = blkdev_ioctl(bdev, 0, cmd, arg);
  set_fs(old_fs);
  return res;
}

}  // namespace zelvo
