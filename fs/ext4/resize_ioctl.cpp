// The resize commands of ext4's file control requests: fill up the last
// group, add one group laid out by the caller, grow to a block count. Each
// runs as the only resize of its volume and ends with the journal flushed,
// so that the grown volume is on the disk when the command returns.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>

#include "../jbd2/jbd2.h"
#include "resize.h"

namespace zelvo {

namespace {

bool refuse_bigalloc(super_block* sb, const char* message) {
  if (!ext4_has_ro_compat(sb, ro_compat_bigalloc)) return false;
  ext4_msg(sb, KERN_ERR, "%s", message);
  return true;
}

// Runs one resize operation with write access to the mount, then flushes
// the journal with new handles kept out, so that the flushed log holds the
// whole resize; the operation's error, else the flush's.
template <typename Op>
int run_resize(file* f, Op op) {
  super_block* sb = file_inode(f)->i_sb;
  int err = mnt_want_write_file(f);
  if (err) return err;
  err = op(sb);
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (j) {
    jbd2_journal_lock_updates(j);
    int err2 = jbd2_journal_flush(j);
    jbd2_journal_unlock_updates(j);
    if (!err) err = err2;
  }
  mnt_drop_write_file(f);
  return err;
}

s32 group_extend(file* f, u32 arg) {
  super_block* sb = file_inode(f)->i_sb;
  int err = ext4_resize_begin(sb);
  if (err) return err;
  u32 n;
  if (get_user(n, arg)) err = -EFAULT;
  else if (refuse_bigalloc(sb, "Online resizing not supported with bigalloc")) err = -EOPNOTSUPP;
  else err = run_resize(f, [&](super_block* s) { return ext4_group_extend(s, EXT4_SB(s)->s_disk_super, n); });
  ext4_resize_end(sb);
  return err;
}

s32 group_add(file* f, u32 arg) {
  super_block* sb = file_inode(f)->i_sb;
  int err = ext4_resize_begin(sb);
  if (err) return err;
  group_add_request input;
  if (copy_from_user(&input, arg, sizeof input)) err = -EFAULT;
  else if (refuse_bigalloc(sb, "Online resizing not supported with bigalloc")) err = -EOPNOTSUPP;
  else err = run_resize(f, [&](super_block* s) { return ext4_group_add(s, &input); });
  ext4_resize_end(sb);
  return err;
}

s32 resize_fs(file* f, u32 arg) {
  super_block* sb = file_inode(f)->i_sb;
  if (refuse_bigalloc(sb, "Online resizing not (yet) supported with bigalloc")) return -EOPNOTSUPP;
  u64 n;
  if (copy_from_user(&n, arg, sizeof n)) return -EFAULT;
  int err = ext4_resize_begin(sb);
  if (err) return err;
  err = run_resize(f, [&](super_block* s) { return ext4_resize_fs(s, n); });
  ext4_resize_end(sb);
  return err;
}

}  // namespace

s32 ext4_resize_ioctl(file* f, u32 cmd, u32 arg) {
  switch (cmd) {
    case ioc_group_extend:
      return group_extend(f, arg);
    case ioc_group_add:
      return group_add(f, arg);
    default:
      return resize_fs(f, arg);
  }
}

}  // namespace zelvo
