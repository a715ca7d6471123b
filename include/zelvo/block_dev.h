// Block devices as the file layer and drivers see them: records shared by
// device number, opening and closing with exclusive claims, device files
// and their page cache, partitions and the block ioctls.
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/fs.h>
#include <zelvo/genhd.h>

namespace zelvo {

extern super_block* blockdev_superblock;
extern const file_operations def_blk_fops;
extern const address_space_operations def_blk_aops;

// Start-up: the record cache and the internal "bdev" mount.
void bdev_cache_init();
bool sb_is_blkdev_sb(const super_block* sb);

// The record of a "bdev" inode.
block_device* I_BDEV(inode* i);
block_device* bdget(dev_t dev);
block_device* bdgrab(block_device* bdev);
void bdput(block_device* bdev);
// The referenced record of a device node, linked to it; null on memory
// shortage. bd_forget undoes the link when the node is evicted.
block_device* bd_acquire(inode* i);
void bd_forget(inode* i);
// Opens the device; on failure the caller's reference is consumed.
int blkdev_get(block_device* bdev, u32 mode, void* holder);
block_device* blkdev_get_by_dev(dev_t dev, u32 mode, void* holder);
void blkdev_put(block_device* bdev, u32 mode);
block_device* bdget_disk(gendisk* disk, int partno);
int bdev_read_only(block_device* bdev);
void set_device_ro(block_device* bdev, int flag);

void bd_set_size(block_device* bdev, s64 size);
u32 bdev_logical_block_size(block_device* bdev);
int set_blocksize(block_device* bdev, int size);
void check_disk_size_change(gendisk* disk, block_device* bdev);
void flush_disk(block_device* bdev, bool kill_dirty);
int __invalidate_device(block_device* bdev, bool kill_dirty);
int revalidate_disk(gendisk* disk);
// Collects the disk's media events; on a media change flushes the disk and
// revalidates it: 1, else 0.
int check_disk_change(block_device* bdev);
int invalidate_partition(gendisk* disk, int partno);

// Devices by path: the record of a device node (not opened), or opened;
// error pointers on failure.
block_device* lookup_bdev(const char* pathname);
block_device* blkdev_get_by_path(const char* pathname, u32 mode, void* holder);
// The soft block size of a file system's device: the size, or 0 refused.
int sb_set_blocksize(super_block* sb, int size);
int sb_min_blocksize(super_block* sb, int size);
// Mounts the instance of a file system on the device named by path, one
// per device; kill_block_super releases it and the device.
dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data, fill_super_t fill);
void kill_block_super(super_block* sb);
// Freezes the file system on the device (nesting); its super block, none,
// or an error pointer. thaw_bdev undoes one freeze.
super_block* freeze_bdev(block_device* bdev);
int thaw_bdev(block_device* bdev, super_block* sb);
// Links a claimed device and a disk built on it in each other's "holders"
// and "slaves" directories (counted per pair); 0 or the error.
int bd_link_disk_holder(block_device* bdev, gendisk* disk);
void bd_unlink_disk_holder(block_device* bdev, gendisk* disk);
// Calls func for every device record that has cached pages.
void iterate_bdevs(void (*func)(block_device* bdev, void* arg), void* arg);
// Pages cached by all block devices.
unsigned long nr_blockdev_pages();

// The device's page cache.
void kill_bdev(block_device* bdev);
void invalidate_bdev(block_device* bdev);
int __sync_blockdev(block_device* bdev, int wait);
int sync_blockdev(block_device* bdev);
int fsync_bdev(block_device* bdev);
// Flushes the device's volatile write cache and waits: 0, -ENXIO or -EIO;
// the bio's sector after completion goes to error_sector when given.
int blkdev_issue_flush(block_device* bdev, gfp_t gfp_mask = GFP_KERNEL, u64* error_sector = nullptr);
// Range operations, waiting for their bios. Discard: 0, -ENXIO,
// -EOPNOTSUPP, -ENOMEM or -EIO (bios refused with -EOPNOTSUPP count as
// done). Write-same writes the page's first logical block over the range:
// 0, -ENXIO, -EOPNOTSUPP, -ENOMEM or -ENOTSUPP. Zero-out: 0, -ENOMEM or
// -EIO.
inline constexpr u32 BLKDEV_DISCARD_SECURE = 1;
int blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, u32 flags);
int blkdev_issue_write_same(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, page* pg);
int blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask);

// The geometry a driver reports for the geometry ioctl.
struct disk_geometry {
  u8 heads;
  u8 sectors;
  u16 cylinders;
  u32 start;
};
static_assert(sizeof(disk_geometry) == 8);

// Block ioctls, with the opener's mode; ioctl_by_bdev issues one from
// kernel code with the argument in kernel memory.
int blkdev_ioctl(block_device* bdev, u32 mode, u32 cmd, u32 arg);
int ioctl_by_bdev(block_device* bdev, u32 cmd, u32 arg);

// Partitions.
inline constexpr int ADDPART_FLAG_RAID = 1;
inline constexpr int ADDPART_FLAG_WHOLEDISK = 2;
inline bool disk_part_scan_enabled(const gendisk* disk) {
  return (disk->minors > 1 || (disk->flags & GENHD_FL_EXT_DEVT)) && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}
int rescan_partitions(gendisk* disk, block_device* bdev);
int invalidate_partitions(gendisk* disk, block_device* bdev);
hd_struct* add_partition(gendisk* disk, int partno, u64 start, u64 len, int flags, partition_meta_info* info);
void delete_partition(gendisk* disk, int partno);
// The name of a record's device, as disk_name gives it.
const char* bdevname(block_device* bdev, char* buf);

}  // namespace zelvo
