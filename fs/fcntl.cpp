// The fcntl calls: descriptor duplication and close-on-exec, the open
// flags that may change after open, the signal owner and signal, and the
// commands handed on to pipes.
#include <asm/uaccess.h>
#include <zelvo/fsnotify.h>
#include <zelvo/address_space.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/filelock.h>
#include <zelvo/fs.h>
#include <zelvo/pid.h>
#include <zelvo/pipe.h>
#include <zelvo/signal.h>

namespace zelvo {

namespace {

// The flag bits F_SETFL may change directly; O_ASYNC goes through the
// file's fasync operation.
constexpr u32 SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

int setfl(int fd, file* filp, u32 arg) {
  inode* inode = file_inode(filp);
  if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_flags & S_APPEND)) return -EPERM;
  if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME) && !inode_owner_or_capable(inode)) return -EPERM;
  if (arg & O_DIRECT) {
    address_space* mapping = filp->f_mapping;
    if (!mapping || !mapping->a_ops || !mapping->a_ops->direct_IO) return -EINVAL;
  }
  if (filp->f_op && filp->f_op->check_flags) {
    int err = filp->f_op->check_flags(static_cast<int>(arg));
    if (err) return err;
  }
  if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op && filp->f_op->fasync) {
    int err = filp->f_op->fasync(fd, filp, (arg & FASYNC) ? 1 : 0);
    if (err < 0) return err;
  }
  spin_lock(&filp->f_lock);
  filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
  spin_unlock(&filp->f_lock);
  return 0;
}

int f_setown_ex(file* filp, u32 arg) {
  f_owner_ex owner;
  if (copy_from_user(&owner, arg, sizeof(owner))) return -EFAULT;
  int type;
  switch (owner.type) {
    case F_OWNER_TID: type = FOWN_THREAD; break;
    case F_OWNER_PID: type = FOWN_PROCESS; break;
    case F_OWNER_PGRP: type = FOWN_PGRP; break;
    default: return -EINVAL;
  }
  rcu_read_lock();
  pid* p = owner.pid > 0 ? find_vpid(owner.pid) : nullptr;
  int ret = 0;
  if (owner.pid && !p) {
    ret = -ESRCH;
  } else {
    __f_setown(filp, p, type, 1);
  }
  rcu_read_unlock();
  return ret;
}

int f_getown_ex(file* filp, u32 arg) {
  f_owner_ex owner{};
  read_lock(&filp->f_owner.lock);
  owner.pid = pid_vnr(filp->f_owner.pid);
  switch (filp->f_owner.pid_type) {
    case FOWN_THREAD: owner.type = F_OWNER_TID; break;
    case FOWN_PGRP: owner.type = F_OWNER_PGRP; break;
    default: owner.type = F_OWNER_PID; break;
  }
  read_unlock(&filp->f_owner.lock);
  return copy_to_user(arg, &owner, sizeof(owner)) ? -EFAULT : 0;
}

long do_fcntl(int fd, u32 cmd, u32 arg, file* filp) {
  switch (cmd) {
    case F_DUPFD: return f_dupfd(arg, filp, 0);
    case F_DUPFD_CLOEXEC: return f_dupfd(arg, filp, O_CLOEXEC);
    case F_GETFD: return get_close_on_exec(static_cast<u32>(fd)) ? FD_CLOEXEC : 0;
    case F_SETFD: set_close_on_exec(static_cast<u32>(fd), (arg & FD_CLOEXEC) ? 1 : 0); return 0;
    case F_GETFL: return static_cast<long>(filp->f_flags);
    case F_SETFL: return setfl(fd, filp, arg);
    case F_GETOWN: return f_getown(filp);
    case F_SETOWN: return f_setown(filp, static_cast<s32>(arg), 1);
    case F_GETOWN_EX: return f_getown_ex(filp, arg);
    case F_SETOWN_EX: return f_setown_ex(filp, arg);
    case F_GETSIG: return filp->f_owner.signum;
    case F_SETSIG:
      if (arg > static_cast<u32>(_NSIG)) return -EINVAL;
      __atomic_store_n(&filp->f_owner.signum, static_cast<int>(arg), __ATOMIC_RELAXED);
      return 0;
    case F_GETLK: return fcntl_getlk(filp, arg);
    case F_SETLK:
    case F_SETLKW: return fcntl_setlk(static_cast<u32>(fd), filp, cmd, arg);
    case F_GETLEASE: return fcntl_getlease(filp);
    case F_NOTIFY: return fcntl_dirnotify(fd, filp, arg);
    case F_SETLEASE: return fcntl_setlease(static_cast<u32>(fd), filp, static_cast<long>(arg));
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ: return pipe_fcntl(filp, cmd, arg);
    default: return -EINVAL;
  }
}

// Commands a path-only descriptor allows: they touch the descriptor, not
// the file.
bool allowed_on_path(u32 cmd) {
  return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL;
}

s32 fcntl_common(u32 fd, u32 cmd, u32 arg) {
  int fput_needed;
  file* filp = fget_raw_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  long err = -EBADF;
  if (!(filp->f_mode & FM_PATH) || allowed_on_path(cmd)) err = do_fcntl(static_cast<int>(fd), cmd, arg, filp);
  fput_light(filp, fput_needed);
  return static_cast<s32>(err);
}

}  // namespace

s32 sys_fcntl(u32 fd, u32 cmd, u32 arg) { return fcntl_common(fd, cmd, arg); }

// The 64-bit lock commands (33 to 35) take the 32-byte record; the rest
// are the common table's.
s32 sys_fcntl64(u32 fd, u32 cmd, u32 arg) {
  if (cmd != F_GETLK64 && cmd != F_SETLK64 && cmd != F_SETLKW64) return fcntl_common(fd, cmd, arg);
  int fput_needed;
  file* filp = fget_raw_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  int err = -EBADF;
  if (!(filp->f_mode & FM_PATH)) {
    err = cmd == F_GETLK64 ? fcntl_getlk64(filp, arg) : fcntl_setlk64(fd, filp, cmd, arg);
  }
  fput_light(filp, fput_needed);
  return err;
}

}  // namespace zelvo
