// The time-setting calls: utime, utimes, futimesat and utimensat change a
// file's access and modification times (and so its change time) through
// the attribute-change path, with the now and omit values of utimensat;
// and ustat, the statistics of a file system by its device number.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/utimes.h>

namespace zelvo {

namespace {

bool nsec_valid(s32 nsec) {
  if (nsec == UTIME_OMIT || nsec == UTIME_NOW) return true;
  return nsec >= 0 && nsec <= 999999999;
}

}  // namespace

int utimes_common(path* p, timespec* times) {
  inode* inode = p->dentry->d_inode;
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
  iattr newattrs = {};
  newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
  if (times) {
    if (times[0].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_ATIME;
    } else if (times[0].tv_nsec != UTIME_NOW) {
      newattrs.ia_atime = times[0];
      newattrs.ia_valid |= ATTR_ATIME_SET;
    }
    if (times[1].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_MTIME;
    } else if (times[1].tv_nsec != UTIME_NOW) {
      newattrs.ia_mtime = times[1];
      newattrs.ia_valid |= ATTR_MTIME_SET;
    }
    newattrs.ia_valid |= ATTR_TIMES_SET;
  } else {
    // Setting the times to now needs ownership or write permission.
    error = -EACCES;
    if (inode->i_flags & S_IMMUTABLE) goto out;
    if (!inode_owner_or_capable(inode)) {
      error = inode_permission(inode, MAY_WRITE);
      if (error) goto out;
    }
  }
  mutex_lock(&inode->i_mutex);
  error = notify_change(p->dentry, &newattrs);
  mutex_unlock(&inode->i_mutex);
out:
  mnt_drop_write(p->mnt);
  return error;
}

int do_utimes(int dfd, u32 filename, timespec* times, u32 flags) {
  if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))) return -EINVAL;
  if (flags & ~AT_SYMLINK_NOFOLLOW) return -EINVAL;
  if (!filename && dfd != AT_FDCWD) {
    if (flags & AT_SYMLINK_NOFOLLOW) return -EINVAL;
    int fput_needed;
    file* f = fget_light(static_cast<u32>(dfd), &fput_needed);
    if (!f) return -EBADF;
    int error = utimes_common(&f->f_path, times);
    fput_light(f, fput_needed);
    return error;
  }
  u32 lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
  for (;;) {
    path p;
    int error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error) return error;
    error = utimes_common(&p, times);
    path_put(&p);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) return error;
    lookup_flags |= WALK_REVAL;
  }
}

s32 sys_utime(u32 filename, u32 times) {
  timespec tv[2];
  if (times) {
    s32 secs[2];
    if (copy_from_user(secs, times, sizeof secs)) return -EFAULT;
    tv[0] = {secs[0], 0};
    tv[1] = {secs[1], 0};
  }
  return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

s32 sys_futimesat(u32 dfd, u32 filename, u32 utimes) {
  timespec tv[2];
  if (utimes) {
    s32 words[4];
    if (copy_from_user(words, utimes, sizeof words)) return -EFAULT;
    // Microseconds out of range, the special values among them, are refused.
    if (words[1] < 0 || words[1] >= 1000000 || words[3] < 0 || words[3] >= 1000000) return -EINVAL;
    tv[0] = {words[0], words[1] * 1000};
    tv[1] = {words[2], words[3] * 1000};
  }
  return do_utimes(static_cast<s32>(dfd), filename, utimes ? tv : nullptr, 0);
}

s32 sys_utimes(u32 filename, u32 utimes) { return sys_futimesat(static_cast<u32>(AT_FDCWD), filename, utimes); }

s32 sys_utimensat(u32 dfd, u32 filename, u32 utimes, u32 flags) {
  timespec tv[2];
  if (utimes) {
    s32 words[4];
    if (copy_from_user(words, utimes, sizeof words)) return -EFAULT;
    tv[0] = {words[0], words[1]};
    tv[1] = {words[2], words[3]};
    // Nothing to change: done, whatever the name.
    if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT) return 0;
  }
  return do_utimes(static_cast<s32>(dfd), filename, utimes ? tv : nullptr, flags);
}

// ---- ustat ------------------------------------------------------------------------------

int vfs_ustat(u32 dev, kstatfs* sbuf) {
  super_block* s = user_get_super(dev);
  if (!s) return -EINVAL;
  int err = statfs_by_dentry(s->s_root, sbuf);
  drop_super(s);
  return err;
}

s32 sys_ustat(u32 dev, u32 ubuf) {
  // The user number: 12-bit major in bits 8-19, minor in bits 0-7 and 20-31.
  u32 major = (dev & 0xfff00) >> 8;
  u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  kstatfs sbuf;
  int err = vfs_ustat(MKDEV(major, minor), &sbuf);
  if (err) return err;
  struct {
    u32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
  } tmp;
  memset(&tmp, 0, sizeof tmp);
  tmp.f_tfree = static_cast<u32>(sbuf.f_bfree);
  tmp.f_tinode = static_cast<u32>(sbuf.f_ffree);
  return copy_to_user(ubuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

}  // namespace zelvo
