// File control requests of ext4 files and directories: the attribute
// flags (chattr/lsattr), the generation number, conversion to extents,
// moving extents between files, the trim of the volume's free space, and
// growing the volume (resize_ioctl.cpp).
#include <asm/uaccess.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/printk.h>
#include <zelvo/mount.h>
#include <zelvo/mutex.h>
#include <zelvo/timekeeping.h>

#include "mballoc.h"
#include "resize.h"

namespace zelvo {

namespace {

constexpr u32 ioc_get_flags = 0x40046601;
constexpr u32 ioc_set_flags = 0x80046602;
constexpr u32 ioc_get_version = 0x40046603;
constexpr u32 ioc_set_version = 0x80046604;
constexpr u32 ioc_get_version_old = 0x40047601;
constexpr u32 ioc_set_version_old = 0x80047602;
constexpr u32 ioc_migrate = 0x20006609;
constexpr u32 ioc_move_extents = 0xC028660F;
constexpr u32 ioc_trim = 0xC0185879;
constexpr u32 ioc_alloc_da_blocks = 0x2000660C;

constexpr u32 flags_visible = 0x004BDFFF;
constexpr u32 flags_changeable = 0x004B80FF;
constexpr u32 flag_nodump = 0x40;
constexpr u32 flag_topdir = 0x20000;
constexpr int CAP_LINUX_IMMUTABLE = 9;

static_assert(sizeof(ext4_trim_range) == 24, "the trim record user programs pass");

// Regular files keep no directory-only flags; other non-directories only
// the no-dump and no-atime flags.
u32 mask_for_type(u16 mode, u32 flags) {
  if (S_ISDIR(mode)) return flags;
  if (S_ISREG(mode)) return flags & ~(inode_flag_dirsync | flag_topdir);
  return flags & (flag_nodump | inode_flag_noatime);
}

// Checks a flags change against the caller's rights; 0 or -EPERM /
// -EOPNOTSUPP. *wanted may lose bits that are not stored directly.
int check_flags_change(inode* inode, u32 old, u32* wanted) {
  u32 changed = old ^ *wanted;
  if ((changed & (inode_flag_append | inode_flag_immutable)) && !capable(CAP_LINUX_IMMUTABLE)) return -EPERM;
  if ((changed & inode_flag_journal_data) && !capable(CAP_SYS_RESOURCE)) return -EPERM;
  // An extent tree is never turned back into a block map; setting the
  // flag on a block-mapped file converts it once the flags are stored.
  if ((old & inode_flag_extents) && !(*wanted & inode_flag_extents)) return -EOPNOTSUPP;
  *wanted &= ~inode_flag_extents;
  *wanted |= old & inode_flag_extents;
  if ((*wanted & inode_flag_eofblocks) && !(old & inode_flag_eofblocks)) return -EOPNOTSUPP;
  return 0;
}

int store_flags(inode* inode, u32 wanted) {
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_handle_guard handle(inode->i_sb, 1, 1);
  if (handle.err) return handle.err;
  ei->i_inode_flags = (ei->i_inode_flags & ~flags_changeable) | (wanted & flags_changeable);
  ext4_set_inode_flags(inode);
  inode->i_ctime = current_fs_time(inode->i_sb);
  mark_inode_dirty(inode);
  return 0;
}

s32 set_flags(file* f, u32 arg) {
  inode* inode = file_inode(f);
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  u32 wanted;
  if (get_user(wanted, arg)) return -EFAULT;
  int err = mnt_want_write_file(f);
  if (err) return err;
  wanted = mask_for_type(inode->i_mode, wanted);
  mutex_lock(&inode->i_mutex);
  u32 old = ei->i_inode_flags;
  bool migrate = (wanted & ~old & inode_flag_extents) != 0;
  err = check_flags_change(inode, old, &wanted);
  if (!err && (old & inode_flag_eofblocks) && !(wanted & inode_flag_eofblocks))
    ext4_truncate(inode);
  if (!err) err = store_flags(inode, wanted);
  if (!err && ((old ^ wanted) & inode_flag_journal_data))
    err = ext4_change_inode_journal_flag(inode, (wanted & inode_flag_journal_data) != 0);
  if (!err && migrate) err = ext4_ext_migrate(inode);
  mutex_unlock(&inode->i_mutex);
  mnt_drop_write_file(f);
  return err;
}

s32 set_version(file* f, u32 arg) {
  inode* inode = file_inode(f);
  if (!inode_owner_or_capable(inode)) return -EPERM;
  if (ext4_has_metadata_csum(inode->i_sb)) {
    ext4_warning(inode->i_sb, "Setting inode version is not supported with metadata_csum enabled.");
    return -ENOTTY;
  }
  int err = mnt_want_write_file(f);
  if (err) return err;
  u32 generation;
  if (get_user(generation, arg)) {
    mnt_drop_write_file(f);
    return -EFAULT;
  }
  mutex_lock(&inode->i_mutex);
  {
    ext4_handle_guard handle(inode->i_sb, 1, 1);
    err = handle.err;
    if (!err) {
      inode->i_ctime = current_fs_time(inode->i_sb);
      inode->i_generation = generation;
      mark_inode_dirty(inode);
    }
  }
  mutex_unlock(&inode->i_mutex);
  mnt_drop_write_file(f);
  return err;
}

s32 migrate(file* f) {
  inode* inode = file_inode(f);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  int err = mnt_want_write_file(f);
  if (err) return err;
  mutex_lock(&inode->i_mutex);
  err = ext4_ext_migrate(inode);
  mutex_unlock(&inode->i_mutex);
  mnt_drop_write_file(f);
  return err;
}

// The request of a move: donor descriptor, the two first blocks, the
// length, and the blocks moved (written back).
struct move_extent_request {
  u32 reserved;
  u32 donor_fd;
  u64 orig_start;
  u64 donor_start;
  u64 len;
  u64 moved_len;
};
static_assert(sizeof(move_extent_request) == 40, "the move record user programs pass");

s32 move_extents(file* f, u32 arg) {
  if (!(f->f_mode & FM_READ) || !(f->f_mode & FM_WRITE)) return -EBADF;
  move_extent_request me;
  if (copy_from_user(&me, arg, sizeof me)) return -EFAULT;
  me.moved_len = 0;
  int fput_needed = 0;
  file* donor = fget_light(me.donor_fd, &fput_needed);
  if (!donor) return -EBADF;
  int err = -EBADF;
  super_block* sb = file_inode(f)->i_sb;
  if (!(donor->f_mode & FM_WRITE)) {
    err = -EBADF;
  } else if (ext4_has_ro_compat(sb, ro_compat_bigalloc)) {
    ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
    err = -EOPNOTSUPP;
  } else if (!(err = mnt_want_write_file(f))) {
    err = ext4_move_extents(f, donor, me.orig_start, me.donor_start, me.len, &me.moved_len);
    mnt_drop_write_file(f);
    if (copy_to_user(arg, &me, sizeof me)) err = -EFAULT;
  }
  fput_light(donor, fput_needed);
  return err;
}

s32 trim(file* f, u32 arg) {
  super_block* sb = file_inode(f)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  blkdev_queue* q = bdev_get_queue(sb->s_bdev);
  if (!q || !blk_queue_flag(q, QF_DISCARD)) return -EOPNOTSUPP;
  ext4_trim_range range;
  if (copy_from_user(&range, arg, sizeof range)) return -EFAULT;
  u32 granularity = q->limits.discard_granularity;
  range.minlen = static_cast<u32>(range.minlen) > granularity ? static_cast<u32>(range.minlen) : granularity;
  int err = ext4_trim_fs(sb, &range);
  if (err < 0) return err;
  return copy_to_user(arg, &range, sizeof range) ? -EFAULT : 0;
}

// Gives the file's delayed blocks their blocks now.
int alloc_da_blocks(file* f) {
  inode* inode = file_inode(f);
  if (!inode_owner_or_capable(inode)) return -EACCES;
  int err = mnt_want_write_file(f);
  if (err) return err;
  err = ext4_alloc_da_blocks(inode);
  mnt_drop_write_file(f);
  return err;
}

}  // namespace

s32 ext4_ioctl(file* f, u32 cmd, u32 arg) {
  inode* inode = file_inode(f);
  switch (cmd) {
    case ioc_get_flags:
      ext4_get_inode_flags(EXT4_I(inode));
      return put_user(EXT4_I(inode)->i_inode_flags & flags_visible, arg) ? -EFAULT : 0;
    case ioc_set_flags:
      return set_flags(f, arg);
    case ioc_get_version:
    case ioc_get_version_old:
      return put_user(inode->i_generation, arg) ? -EFAULT : 0;
    case ioc_set_version:
    case ioc_set_version_old:
      return set_version(f, arg);
    case ioc_migrate:
      return migrate(f);
    case ioc_move_extents:
      return move_extents(f, arg);
    case ioc_alloc_da_blocks:
      return alloc_da_blocks(f);
    case ioc_trim:
      return trim(f, arg);
    case ioc_group_extend:
    case ioc_group_add:
    case ioc_resize_fs:
      return ext4_resize_ioctl(f, cmd, arg);
    default:
      return -ENOTTY;
  }
}

}  // namespace zelvo
