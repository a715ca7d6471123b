// The lock calls of user programs: fcntl's record-lock commands with their
// 36-byte and 32-byte records, and flock.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/filelock.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>

#include "locks_internal.h"

namespace zelvo {

namespace {

constexpr s64 OFFT_OFFSET_MAX = 0x7FFFFFFF;

// Sums that wrap instead of overflowing, as the records' arithmetic does.
s32 add32(s32 a, s32 b) { return static_cast<s32>(static_cast<u32>(a) + static_cast<u32>(b)); }
s64 add64(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b)); }

void posix_request_init(file* filp, file_lock* fl) {
  fl->fl_owner = get_current()->files;
  fl->fl_pid = get_current()->tgid;
  fl->fl_file = filp;
  fl->fl_flags = FL_POSIX;
  fl->fl_ops = nullptr;
  fl->fl_lmops = nullptr;
}

int assign_type(file_lock* fl, s32 type) {
  if (type < 0 || type > F_UNLCK) return -EINVAL;
  fl->fl_type = static_cast<u8>(type);
  return 0;
}

int whence_base(file* filp, s16 whence, s64* base) {
  switch (whence) {
    case 0: *base = 0; return 0;
    case 1: *base = filp->f_pos; return 0;
    case 2: *base = i_size_read(file_inode(filp)); return 0;
    default: return -EINVAL;
  }
}

// The 36-byte record: base and range in 32-bit arithmetic.
int flock_to_posix_lock(file* filp, file_lock* fl, const flock_o32* l) {
  s64 base;
  int error = whence_base(filp, l->l_whence, &base);
  if (error) return error;
  s32 start = add32(static_cast<s32>(base), l->l_start);
  if (start < 0) return -EINVAL;
  fl->fl_end = OFFSET_MAX;
  if (l->l_len > 0) {
    fl->fl_end = add32(start, add32(l->l_len, -1));
  } else if (l->l_len < 0) {
    fl->fl_end = start - 1;
    start = add32(start, l->l_len);
    if (start < 0) return -EINVAL;
  }
  fl->fl_start = start;
  if (fl->fl_end < fl->fl_start) return -EOVERFLOW;
  posix_request_init(filp, fl);
  return assign_type(fl, l->l_type);
}

int flock64_to_posix_lock(file* filp, file_lock* fl, const flock64_o32* l) {
  s64 base;
  int error = whence_base(filp, l->l_whence, &base);
  if (error) return error;
  s64 start = add64(base, l->l_start);
  if (start < 0) return -EINVAL;
  fl->fl_end = OFFSET_MAX;
  if (l->l_len > 0) {
    fl->fl_end = add64(start, add64(l->l_len, -1));
  } else if (l->l_len < 0) {
    fl->fl_end = start - 1;
    start = add64(start, l->l_len);
    if (start < 0) return -EINVAL;
  }
  fl->fl_start = start;
  if (fl->fl_end < fl->fl_start) return -EOVERFLOW;
  posix_request_init(filp, fl);
  return assign_type(fl, l->l_type);
}

int posix_lock_to_flock(flock_o32* l, const file_lock* fl) {
  if (fl->fl_start > OFFT_OFFSET_MAX) return -EOVERFLOW;
  if (fl->fl_end != OFFSET_MAX && fl->fl_end > OFFT_OFFSET_MAX) return -EOVERFLOW;
  l->l_pid = fl->fl_pid;
  l->l_start = static_cast<s32>(fl->fl_start);
  l->l_len = fl->fl_end == OFFSET_MAX ? 0 : static_cast<s32>(fl->fl_end - fl->fl_start + 1);
  l->l_whence = 0;
  return 0;
}

void posix_lock_to_flock64(flock64_o32* l, const file_lock* fl) {
  l->l_pid = fl->fl_pid;
  l->l_start = fl->fl_start;
  l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
  l->l_whence = 0;
}

// The open mode a lock type needs: -EBADF without it, -EINVAL for no type.
int check_lock_mode(const file* filp, s32 type) {
  switch (type) {
    case F_RDLCK: return (filp->f_mode & FM_READ) ? 0 : -EBADF;
    case F_WRLCK: return (filp->f_mode & FM_WRITE) ? 0 : -EBADF;
    case F_UNLCK: return 0;
    default: return -EINVAL;
  }
}

int do_lock_file_wait(file* filp, u32 cmd, file_lock* fl) {
  for (;;) {
    int error = vfs_lock_file(filp, cmd, fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(fl);
    if (error) return error;
  }
}

// Whether descriptor fd still refers to filp.
bool fd_still_refers(u32 fd, file* filp) {
  files_struct* files = get_current()->files;
  spin_lock(&files->file_lock);
  fdtable* fdt = files_fdtable(files);
  file* f = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
  spin_unlock(&files->file_lock);
  return f == filp;
}

// The body of F_SETLK and F_SETLKW for either record: convert, check the
// mode, set, and undo a lock that a concurrent close would leave behind.
template <typename Record, typename Convert>
int setlk_common(u32 fd, file* filp, bool sleep, u32 cmd, u32 user_record, Convert convert) {
  file_lock* fl = locks_alloc_lock();
  if (!fl) return -ENOLCK;
  Record rec;
  int error = 0;
  inode* inode = file_inode(filp);
  if (copy_from_user(&rec, user_record, sizeof rec)) {
    error = -EFAULT;
  } else if (mandatory_lock(inode) && filp->f_mapping && mapping_writably_mapped(filp->f_mapping)) {
    error = -EAGAIN;
  } else {
    for (;;) {
      error = convert(filp, fl, &rec);
      if (error) break;
      if (sleep) fl->fl_flags |= FL_SLEEP;
      error = check_lock_mode(filp, rec.l_type);
      if (error) break;
      error = do_lock_file_wait(filp, cmd, fl);
      // A close that raced with the call leaves no lock behind it.
      if (error || rec.l_type == F_UNLCK || fd_still_refers(fd, filp)) break;
      rec.l_type = F_UNLCK;
    }
  }
  locks_free_lock(fl);
  return error;
}

}  // namespace

int fcntl_getlk(file* filp, u32 user_record) {
  flock_o32 rec;
  if (copy_from_user(&rec, user_record, sizeof rec)) return -EFAULT;
  if (rec.l_type != F_RDLCK && rec.l_type != F_WRLCK) return -EINVAL;
  file_lock fl;
  locks_init_lock(&fl);
  int error = flock_to_posix_lock(filp, &fl, &rec);
  if (!error) error = vfs_test_lock(filp, &fl);
  if (error) return error;
  rec.l_type = fl.fl_type;
  if (fl.fl_type != F_UNLCK) {
    error = posix_lock_to_flock(&rec, &fl);
    if (error) return error;
  }
  return copy_to_user(user_record, &rec, sizeof rec) ? -EFAULT : 0;
}

int fcntl_getlk64(file* filp, u32 user_record) {
  flock64_o32 rec;
  if (copy_from_user(&rec, user_record, sizeof rec)) return -EFAULT;
  if (rec.l_type != F_RDLCK && rec.l_type != F_WRLCK) return -EINVAL;
  file_lock fl;
  locks_init_lock(&fl);
  int error = flock64_to_posix_lock(filp, &fl, &rec);
  if (!error) error = vfs_test_lock(filp, &fl);
  if (error) return error;
  rec.l_type = fl.fl_type;
  if (fl.fl_type != F_UNLCK) posix_lock_to_flock64(&rec, &fl);
  return copy_to_user(user_record, &rec, sizeof rec) ? -EFAULT : 0;
}

int fcntl_setlk(u32 fd, file* filp, u32 cmd, u32 user_record) {
  return setlk_common<flock_o32>(fd, filp, cmd == F_SETLKW, cmd, user_record, flock_to_posix_lock);
}

int fcntl_setlk64(u32 fd, file* filp, u32 cmd, u32 user_record) {
  return setlk_common<flock64_o32>(fd, filp, cmd == F_SETLKW64, cmd, user_record, flock64_to_posix_lock);
}

s32 sys_flock(u32 fd, u32 cmd) {
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  bool can_sleep = !(cmd & LOCK_NB);
  cmd &= ~LOCK_NB;
  int error = -EBADF;
  if (cmd == LOCK_UN || (cmd & LOCK_MAND) || (filp->f_mode & (FM_READ | FM_WRITE))) {
    error = 0;
    u8 type;
    if (cmd & LOCK_MAND) {
      type = static_cast<u8>(cmd & (LOCK_MAND | LOCK_RW));
    } else if (cmd == LOCK_SH) {
      type = F_RDLCK;
    } else if (cmd == LOCK_EX) {
      type = F_WRLCK;
    } else if (cmd == LOCK_UN) {
      type = F_UNLCK;
    } else {
      error = -EINVAL;
    }
    file_lock* fl = error ? nullptr : locks_alloc_lock();
    if (!error && !fl) error = -ENOMEM;
    if (!error) {
      fl->fl_file = filp;
      fl->fl_pid = get_current()->tgid;
      fl->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
      fl->fl_type = type;
      fl->fl_end = OFFSET_MAX;
      if (filp->f_op && filp->f_op->flock) {
        error = filp->f_op->flock(filp, static_cast<int>(can_sleep ? F_SETLKW : F_SETLK), fl);
      } else {
        error = flock_lock_file_wait(filp, fl);
      }
      locks_free_lock(fl);
    }
  }
  fput_light(filp, fput_needed);
  return error;
}

}  // namespace zelvo
