// Syncing: one file's range, one file system, or every file system, and
// the emergency sync of the power-off path. Data goes first, then the
// file systems' metadata. Block devices do not keep a page cache of their
// own yet, so the step that flushes it is left out.
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

// Offsets at or past 2^44 bytes have no page-cache index.
constexpr s64 PAGE_CACHE_LIMIT = s64{1} << 44;
constexpr u32 SYNC_FILE_RANGE_VALID = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

void sync_inodes_one_sb(super_block* sb, void*) {
  if (!(sb->s_flags & MS_RDONLY)) sync_inodes_sb(sb);
}

void sync_fs_one_sb(super_block* sb, void* arg) {
  if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs) sb->s_op->sync_fs(sb, *static_cast<int*>(arg));
}

void writeback_inodes_one_sb(super_block* sb, void*) {
  if (!(sb->s_flags & MS_RDONLY)) writeback_inodes_sb(sb, WB_REASON_SYNC);
}

int sync_filesystem_round(super_block* sb, int wait) {
  if (wait)
    sync_inodes_sb(sb);
  else
    writeback_inodes_sb(sb, WB_REASON_SYNC);
  if (sb->s_op->sync_fs) sb->s_op->sync_fs(sb, wait);
  return 0;
}

int do_fsync(u32 fd, int datasync) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  int ret = vfs_fsync(f, datasync);
  fput_light(f, fput_needed);
  return ret;
}

s64 join(u32 low, u32 high) { return static_cast<s64>((u64{high} << 32) | low); }

s32 do_sync_file_range(u32 fd, s64 offset, s64 nbytes, u32 flags) {
  if (flags & ~SYNC_FILE_RANGE_VALID) return -EINVAL;
  s64 endbyte = static_cast<s64>(static_cast<u64>(offset) + static_cast<u64>(nbytes));
  if (offset < 0 || endbyte < 0 || endbyte < offset) return -EINVAL;
  if (offset >= PAGE_CACHE_LIMIT) return 0;
  if (endbyte >= PAGE_CACHE_LIMIT) nbytes = 0;
  endbyte = nbytes == 0 ? LLONG_MAX_WB : offset + nbytes - 1;

  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  s32 ret = 0;
  u32 mode = file_inode(f)->i_mode;
  address_space* mapping = f->f_mapping;
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISBLK(mode)) {
    ret = -ESPIPE;
  } else if (!mapping) {
    ret = -EINVAL;
  } else {
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) ret = filemap_fdatawait_range(mapping, offset, endbyte);
    if (ret >= 0 && (flags & SYNC_FILE_RANGE_WRITE))
      ret = filemap_fdatawrite_range(mapping, offset, endbyte);
    if (ret >= 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER)) ret = filemap_fdatawait_range(mapping, offset, endbyte);
  }
  fput_light(f, fput_needed);
  return ret;
}

// The block devices' own page caches: what a file system keeps there (a FAT
// file system's allocation table, bitmaps and the like) has no inode of its
// file system that the passes over the superblocks would write.
void fdatawrite_one_bdev(block_device* bdev, void*) { filemap_fdatawrite(bdev->bd_inode->i_mapping); }
void fdatawait_one_bdev(block_device* bdev, void*) { filemap_fdatawait(bdev->bd_inode->i_mapping); }

void do_sync_work(work_struct* work) {
  int nowait = 0;
  // Two rounds: a file system may dirty more while the first one runs.
  for (int round = 0; round < 2; ++round) {
    iterate_supers(writeback_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
  }
  printk("Emergency Sync complete\n");
  kfree(work);
}

}  // namespace

int vfs_fsync_range(file* f, s64 start, s64 end, int datasync) {
  if (!f->f_op || !f->f_op->fsync) return -EINVAL;
  return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, LLONG_MAX_WB, datasync); }

int generic_write_sync(file* f, s64 pos, s64 count) {
  if (!(f->f_flags & O_DSYNC) && !IS_SYNC(f->f_mapping->host)) return 0;
  return vfs_fsync_range(f, pos, pos + count - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
}

int sync_filesystem(super_block* sb) {
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  if (sb->s_flags & MS_RDONLY) return 0;
  int ret = sync_filesystem_round(sb, 0);
  if (ret < 0) return ret;
  return sync_filesystem_round(sb, 1);
}

s32 sys_sync() {
  int nowait = 0, wait = 1;
  wakeup_flusher_threads(0, WB_REASON_SYNC);
  iterate_supers(sync_inodes_one_sb, nullptr);
  iterate_supers(sync_fs_one_sb, &nowait);
  iterate_supers(sync_fs_one_sb, &wait);
  iterate_bdevs(fdatawrite_one_bdev, nullptr);
  iterate_bdevs(fdatawait_one_bdev, nullptr);
  // Everything is written: the laptop-mode timers need not fire.
  if (laptop_mode) laptop_sync_completion();
  return 0;
}

s32 sys_syncfs(u32 fd) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  super_block* sb = f->f_path.dentry->d_sb;
  down_read(&sb->s_umount);
  int ret = sync_filesystem(sb);
  up_read(&sb->s_umount);
  fput_light(f, fput_needed);
  return ret;
}

s32 sys_fsync(u32 fd) { return do_fsync(fd, 0); }
s32 sys_fdatasync(u32 fd) { return do_fsync(fd, 1); }

s32 sys_sync_file_range(u32 fd, u32, u32 offset_low, u32 offset_high, u32 nbytes_low, u32 nbytes_high, u32 flags) {
  return do_sync_file_range(fd, join(offset_low, offset_high), join(nbytes_low, nbytes_high), flags);
}

s32 sys_sync_file_range2(u32 fd, u32 flags, u32 offset_low, u32 offset_high, u32 nbytes_low, u32 nbytes_high) {
  return do_sync_file_range(fd, join(offset_low, offset_high), join(nbytes_low, nbytes_high), flags);
}

void emergency_sync() {
  auto* work = static_cast<work_struct*>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
  if (!work) return;
  INIT_WORK(work, do_sync_work);
  schedule_work(work);
}

}  // namespace zelvo
