// Attribute changes: the one entry point every change of mode, owner,
// size or times goes through, the checks file systems call from their
// setattr operations, and the copy into the inode.
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fsnotify.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>

namespace zelvo {

namespace {

constexpr u32 S_SWAPFILE = 0x100;
constexpr u32 KILL_SUID = static_cast<u32>(ATTR_KILL_SUID), KILL_SGID = static_cast<u32>(ATTR_KILL_SGID);

bool owner_may_set_group(const inode* inode, kgid_t gid) {
  return uid_eq(current_cred()->fsuid, inode->i_uid) && (in_group_p(gid) || gid_eq(gid, inode->i_gid));
}

}  // namespace

int inode_newsize_ok(const inode* inode, s64 offset) {
  if (inode->i_size < offset) {
    u32 limit = rlimit(RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY && offset > static_cast<s64>(limit)) {
      send_sig(SIGXFSZ, get_current(), 0);
      return -EFBIG;
    }
    if (offset > inode->i_sb->s_maxbytes) return -EFBIG;
    return 0;
  }
  return (inode->i_flags & S_SWAPFILE) ? -ETXTBSY : 0;
}

int inode_change_ok(const inode* inode, iattr* attr) {
  u32 valid = attr->ia_valid;
  if (valid & ATTR_SIZE) {
    int error = inode_newsize_ok(inode, attr->ia_size);
    if (error) return error;
  }
  if (valid & ATTR_FORCE) return 0;
  kuid_t fsuid = current_cred()->fsuid;
  if ((valid & ATTR_UID) && !(uid_eq(fsuid, inode->i_uid) && uid_eq(attr->ia_uid, inode->i_uid)) &&
      !capable(CAP_CHOWN))
    return -EPERM;
  if ((valid & ATTR_GID) && !owner_may_set_group(inode, attr->ia_gid) && !capable(CAP_CHOWN)) return -EPERM;
  if (valid & ATTR_MODE) {
    if (!inode_owner_or_capable(inode)) return -EPERM;
    kgid_t group = (valid & ATTR_GID) ? attr->ia_gid : inode->i_gid;
    if (!in_group_p(group) && !capable(CAP_FSETID)) attr->ia_mode &= static_cast<u16>(~S_ISGID);
  }
  if ((valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(inode)) return -EPERM;
  return 0;
}

void setattr_copy(inode* inode, const iattr* attr) {
  u32 valid = attr->ia_valid;
  if (valid & ATTR_UID) inode->i_uid = attr->ia_uid;
  if (valid & ATTR_GID) inode->i_gid = attr->ia_gid;
  if (valid & ATTR_ATIME) inode->i_atime = timespec_trunc(attr->ia_atime, inode->i_sb->s_time_gran);
  if (valid & ATTR_MTIME) inode->i_mtime = timespec_trunc(attr->ia_mtime, inode->i_sb->s_time_gran);
  if (valid & ATTR_CTIME) inode->i_ctime = timespec_trunc(attr->ia_ctime, inode->i_sb->s_time_gran);
  if (valid & ATTR_MODE) {
    u16 mode = attr->ia_mode;
    if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID)) mode &= static_cast<u16>(~S_ISGID);
    inode->i_mode = mode;
  }
}

// The setattr of in-memory file systems. Their data lives in the page
// cache, which comes with its own layer; until then a size change only
// changes the recorded size.
int simple_setattr(dentry* d, iattr* attr) {
  inode* inode = d->d_inode;
  int error = inode_change_ok(inode, attr);
  if (error) return error;
  if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != inode->i_size) truncate_setsize(inode, attr->ia_size);
  setattr_copy(inode, attr);
  mark_inode_dirty(inode);
  return 0;
}

int notify_change(dentry* d, iattr* attr) {
  inode* inode = d->d_inode;
  u16 mode = inode->i_mode;
  u32 valid = attr->ia_valid;
  WARN_ON_ONCE(!mutex_is_locked(&inode->i_mutex));
  if ((valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) && (inode->i_flags & (S_IMMUTABLE | S_APPEND)))
    return -EPERM;
  if ((valid & ATTR_SIZE) && (inode->i_sb->s_flags & MS_I_VERSION) && attr->ia_size != inode->i_size) {
    spin_lock(&inode->i_lock);
    inode->i_version++;
    spin_unlock(&inode->i_lock);
  }
  if ((valid & ATTR_MODE) &&
      ((attr->ia_mode & S_ISUID) || ((attr->ia_mode & S_ISGID) && (attr->ia_mode & S_IXGRP))))
    inode->i_flags &= ~S_NOSEC;
  timespec now = current_fs_time(inode->i_sb);
  attr->ia_ctime = now;
  if (!(valid & ATTR_ATIME_SET)) attr->ia_atime = now;
  if (!(valid & ATTR_MTIME_SET)) attr->ia_mtime = now;
  // An owner change or truncation drops the file's capability attribute.
  if (valid & ATTR_KILL_PRIV) {
    attr->ia_valid &= ~ATTR_KILL_PRIV;
    int error = cap_inode_need_killpriv(d);
    if (error > 0) error = cap_inode_killpriv(d);
    if (error) return error;
  }
  valid = attr->ia_valid;
  BUG_ON((valid & (KILL_SUID | KILL_SGID)) && (valid & ATTR_MODE));
  if ((valid & KILL_SUID) && (mode & S_ISUID)) {
    attr->ia_valid = valid |= ATTR_MODE;
    attr->ia_mode = static_cast<u16>(inode->i_mode & ~S_ISUID);
  }
  if ((valid & KILL_SGID) && (mode & S_ISGID) && (mode & S_IXGRP)) {
    if (!(valid & ATTR_MODE)) {
      attr->ia_valid = valid |= ATTR_MODE;
      attr->ia_mode = inode->i_mode;
    }
    attr->ia_mode &= static_cast<u16>(~S_ISGID);
  }
  if (!(attr->ia_valid & ~(KILL_SUID | KILL_SGID))) return 0;
  int error = inode->i_op && inode->i_op->setattr ? inode->i_op->setattr(d, attr) : simple_setattr(d, attr);
  if (!error) fsnotify_change(d, attr->ia_valid);
  return error;
}

}  // namespace zelvo
