// Access-time and modification-time updates of files, and the test for
// set-ID bits that a write must remove.
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>

namespace zelvo {

namespace {

// With relative access times the access time is updated only when it is
// older than the modification or change time, or more than a day old.
bool relatime_need_update(vfsmount* mnt, inode* inode, timespec now) {
  if (!(mnt->mnt_flags & MNTF_RELATIME)) return true;
  if (timespec_compare(inode->i_mtime, inode->i_atime) >= 0) return true;
  if (timespec_compare(inode->i_ctime, inode->i_atime) >= 0) return true;
  if (static_cast<s64>(now.tv_sec) - inode->i_atime.tv_sec >= 24 * 60 * 60) return true;
  return false;
}

}  // namespace

void touch_atime(path* p) {
  vfsmount* mnt = p->mnt;
  inode* inode = p->dentry->d_inode;
  if (inode->i_flags & S_NOATIME) return;
  if (IS_NOATIME(inode)) return;
  if ((inode->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode)) return;
  if (mnt->mnt_flags & MNTF_NOATIME) return;
  if ((mnt->mnt_flags & MNTF_NODIRATIME) && S_ISDIR(inode->i_mode)) return;
  timespec now = current_fs_time(inode->i_sb);
  if (!relatime_need_update(mnt, inode, now)) return;
  if (timespec_equal(inode->i_atime, now)) return;
  if (!sb_start_write_trylock(inode->i_sb)) return;
  if (__mnt_want_write(mnt) == 0) {
    update_time(inode, &now, S_ATIME);
    __mnt_drop_write(mnt);
  }
  sb_end_write(inode->i_sb);
}

int file_update_time(file* f) {
  inode* inode = file_inode(f);
  if (inode->i_flags & S_NOCMTIME) return 0;
  timespec now = current_fs_time(inode->i_sb);
  int sync_it = 0;
  if (!timespec_equal(inode->i_mtime, now)) sync_it = S_MTIME;
  if (!timespec_equal(inode->i_ctime, now)) sync_it |= S_CTIME;
  if (inode->i_sb->s_flags & MS_I_VERSION) sync_it |= S_VERSION;
  if (!sync_it) return 0;
  if (__mnt_want_write_file(f)) return 0;
  int ret = update_time(inode, &now, sync_it);
  __mnt_drop_write_file(f);
  return ret;
}

int should_remove_suid(dentry* d) {
  u16 mode = d->d_inode->i_mode;
  int kill = 0;
  if (mode & S_ISUID) kill = ATTR_KILL_SUID;
  if ((mode & S_ISGID) && (mode & S_IXGRP)) kill |= ATTR_KILL_SGID;
  if (kill && !capable(CAP_FSETID) && S_ISREG(mode)) return kill;
  return 0;
}

}  // namespace zelvo
