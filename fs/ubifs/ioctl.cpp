// Reading and changing the inode flags of files and directories from user
// programs, in the common flag encoding of such attributes; the flags are
// kept as UBIFS inode flags and written with the inode node.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/writeback.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// The flags user programs may read and change, in both encodings.
constexpr struct {
  int ubifs;
  u32 ioctl;
} flag_map[] = {
    {UBIFS_COMPR_FL, FS_COMPR_FL},     {UBIFS_SYNC_FL, FS_SYNC_FL},       {UBIFS_IMMUTABLE_FL, FS_IMMUTABLE_FL},
    {UBIFS_APPEND_FL, FS_APPEND_FL},   {UBIFS_DIRSYNC_FL, FS_DIRSYNC_FL},
};

// Ioctl flags to UBIFS flags; bits of no meaning here are dropped.
int ioctl2ubifs(u32 ioctl_flags) {
  int flags = 0;
  for (const auto& f : flag_map)
    if (ioctl_flags & f.ioctl) flags |= f.ubifs;
  return flags;
}

int set_flags(inode* i, u32 flags) {
  ubifs_info* c = ubifs_of(i->i_sb);
  ubifs_inode* ui = ubifs_inode_of(i);
  ubifs_budget_req req = {};
  req.dirtied_ino = 1;
  req.dirtied_ino_d = static_cast<unsigned>(ui->data_len);
  int err = ubifs_budget_space(c, &req);
  if (err) return err;
  mutex_lock(&ui->ui_mutex);
  u32 old = ubifs2ioctl(ui->flags);
  if (((old ^ flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) && !capable(CAP_IMMUTABLE)) {
    ubifs_err("can't modify inode %lu attributes", static_cast<unsigned long>(i->i_ino));
    mutex_unlock(&ui->ui_mutex);
    ubifs_release_budget(c, &req);
    return -EPERM;
  }
  // Only the user-visible flags change; the others (an attribute inode's
  // mark) are not the caller's to touch.
  int mask = UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_IMMUTABLE_FL | UBIFS_APPEND_FL | UBIFS_DIRSYNC_FL;
  ui->flags = (ui->flags & ~mask) | ioctl2ubifs(flags);
  ubifs_set_inode_flags(i);
  i->i_ctime = ubifs_current_time(i);
  bool was_dirty = ui->dirty;
  ui->dirty = 1;
  __mark_inode_dirty(i, I_DIRTY_SYNC);
  mutex_unlock(&ui->ui_mutex);
  // An inode already dirty holds a budget for its next write.
  if (was_dirty) ubifs_release_budget(c, &req);
  if (IS_SYNC(i)) err = write_inode_now(i, 1);
  return err;
}

s32 setflags(file* f, u32 arg) {
  inode* i = file_inode(f);
  if (IS_RDONLY(i)) return -EROFS;
  if (!inode_owner_or_capable(i)) return -EACCES;
  u32 flags;
  if (get_user(flags, arg)) return -EFAULT;
  if (!S_ISDIR(i->i_mode)) flags &= ~FS_DIRSYNC_FL;
  int err = mnt_want_write_file(f);
  if (err) return err;
  err = set_flags(i, flags);
  mnt_drop_write_file(f);
  return err;
}

}  // namespace

u32 ubifs2ioctl(int ubifs_flags) {
  u32 flags = 0;
  for (const auto& f : flag_map)
    if (ubifs_flags & f.ubifs) flags |= f.ioctl;
  return flags;
}

s32 ubifs_ioctl(file* f, u32 cmd, u32 arg) {
  switch (cmd) {
    case FS_IOC_GETFLAGS:
      return put_user(ubifs2ioctl(ubifs_inode_of(file_inode(f))->flags), arg) ? -EFAULT : 0;
    case FS_IOC_SETFLAGS:
      return setflags(f, arg);
    default:
      return -ENOTTY;
  }
}

}  // namespace zelvo
