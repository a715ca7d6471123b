// Leases: a read or write lease on a regular file lasts until another open
// conflicts with it; the holder then gets a signal and lease-break-time
// seconds to give it up (or, for a write lease broken by a reader, to
// downgrade it) before it is taken away. Mandatory locking sits here too:
// reads, writes and truncations of a set-group-ID file without group
// execute, on a file system mounted for it, obey other owners' locks.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/filelock.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>

#include "locks_internal.h"

namespace zelvo {

int leases_enable = 1;
int lease_break_time = 45;

namespace {

void lease_break_callback(file_lock* fl) { kill_fasync(&fl->fl_fasync, SIGIO, __SI_POLL | POLL_MSG); }

const lock_manager_operations lease_manager_ops = {
    .lm_compare_owner = nullptr,
    .lm_notify = nullptr,
    .lm_grant = nullptr,
    .lm_break = lease_break_callback,
    .lm_change = lease_modify,
};

bool past_time(unsigned long then) { return then && time_after(static_cast<u32>(jiffies), static_cast<u32>(then)); }

bool lease_breaking(const file_lock* fl) { return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING); }

void lease_clear_pending(file_lock* fl, int type) {
  if (type == F_UNLCK) fl->fl_flags &= ~FL_UNLOCK_PENDING;
  if (type == F_UNLCK || type == F_RDLCK) fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
}

file_lock* lease_alloc(file* filp, int type) {
  file_lock* fl = locks_alloc_lock();
  if (!fl) return static_cast<file_lock*>(ERR_PTR(-ENOMEM));
  if (type < 0 || type > F_UNLCK) {
    locks_free_lock(fl);
    return static_cast<file_lock*>(ERR_PTR(-EINVAL));
  }
  fl->fl_type = static_cast<u8>(type);
  fl->fl_owner = get_current()->files;
  fl->fl_pid = get_current()->tgid;
  fl->fl_file = filp;
  fl->fl_flags = FL_LEASE;
  fl->fl_start = 0;
  fl->fl_end = OFFSET_MAX;
  fl->fl_lmops = &lease_manager_ops;
  return fl;
}

// Downgrades or removes the leases at the front of the list whose break
// deadlines have passed.
void time_out_leases(inode* inode) {
  file_lock** before = &inode->i_flock;
  file_lock* fl;
  while ((fl = *before) && IS_LEASE(fl) && lease_breaking(fl)) {
    if (past_time(fl->fl_downgrade_time)) lease_modify(before, F_RDLCK);
    if (past_time(fl->fl_break_time)) lease_modify(before, F_UNLCK);
    if (fl == *before) before = &fl->fl_next;
  }
}

bool lease_conflicts(inode* inode, file_lock* probe) {
  for (file_lock* fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
    if (locks_conflict(probe, fl)) return true;
  }
  return false;
}

// Marks every conflicting lease as being broken and tells its holder.
void start_lease_breaks(file_lock* first, bool want_write) {
  unsigned long break_time = 0;
  if (lease_break_time > 0) {
    break_time = jiffies + static_cast<unsigned long>(lease_break_time) * HZ;
    if (break_time == 0) break_time = 1;
  }
  for (file_lock* fl = first; fl && IS_LEASE(fl); fl = fl->fl_next) {
    if (want_write) {
      if (fl->fl_flags & FL_UNLOCK_PENDING) continue;
      fl->fl_flags |= FL_UNLOCK_PENDING;
      fl->fl_break_time = break_time;
    } else {
      if (lease_breaking(first)) continue;
      fl->fl_flags |= FL_DOWNGRADE_PENDING;
      fl->fl_downgrade_time = break_time;
    }
    fl->fl_lmops->lm_break(fl);
  }
}

// Sleeps on the probe, queued behind the first lease, until it is woken
// or the lease's deadline passes (without one, a tick). The result of the
// sleep: 0 on a time-out, positive when woken, -ERESTARTSYS on a signal.
long wait_for_lease(inode* inode, file_lock* probe) {
  file_lock* first = inode->i_flock;
  unsigned long deadline = first->fl_break_time ? first->fl_break_time : first->fl_downgrade_time;
  s32 timeout = 1;
  if (deadline) {
    s32 left = static_cast<s32>(deadline - jiffies);
    timeout = left > 0 ? left : 1;
  }
  locks_insert_block_locked(first, probe);
  unlock_flocks();
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  long result = 0;
  for (;;) {
    prepare_to_wait(&probe->fl_wait, &wait, TASK_INTERRUPTIBLE);
    if (!__atomic_load_n(&probe->fl_next, __ATOMIC_ACQUIRE)) {
      result = timeout ? timeout : 1;
      break;
    }
    if (signal_pending(get_current())) {
      result = -ERESTARTSYS;
      break;
    }
    if (!timeout) break;
    timeout = schedule_timeout(timeout);
  }
  finish_wait(&probe->fl_wait, &wait);
  lock_flocks();
  __locks_delete_block(probe);
  return result;
}

int generic_delete_lease(file* filp) {
  inode* inode = file_inode(filp);
  for (file_lock** before = &inode->i_flock; *before && IS_LEASE(*before); before = &(*before)->fl_next) {
    if ((*before)->fl_file == filp) return (*before)->fl_lmops->lm_change(before, F_UNLCK);
  }
  return -EAGAIN;
}

int generic_add_lease(file* filp, long type, file_lock** flp) {
  dentry* d = filp->f_path.dentry;
  inode* inode = d->d_inode;
  file_lock* lease = *flp;
  if (type == F_RDLCK && atomic_read(&inode->i_writecount) > 0) return -EAGAIN;
  if (type == F_WRLCK && (d->d_count > 1 || atomic_read(&inode->i_count) > 1)) return -EAGAIN;
  file_lock** before;
  file_lock** mine = nullptr;
  for (before = &inode->i_flock; *before && IS_LEASE(*before); before = &(*before)->fl_next) {
    file_lock* fl = *before;
    if (fl->fl_file == filp) {
      mine = before;
      continue;
    }
    // Another file's lease: a write lease cannot join it, and nothing can
    // join a lease being broken for a writer.
    if (type == F_WRLCK || (fl->fl_flags & FL_UNLOCK_PENDING)) return -EAGAIN;
  }
  if (mine) {
    int error = lease->fl_lmops->lm_change(mine, static_cast<int>(type));
    if (!error) *flp = *mine;
    return error;
  }
  if (!leases_enable) return -EINVAL;
  locks_insert_lock(before, lease);
  return 0;
}

}  // namespace

int lease_modify(file_lock** before, int type) {
  file_lock* fl = *before;
  if (type < 0 || type > F_UNLCK) return -EINVAL;
  lease_clear_pending(fl, type);
  fl->fl_type = static_cast<u8>(type);
  locks_wake_up_blocks(fl);
  if (type == F_UNLCK) {
    file* filp = fl->fl_file;
    f_delown(filp);
    __atomic_store_n(&filp->f_owner.signum, 0, __ATOMIC_RELAXED);
    fasync_helper(0, filp, 0, &fl->fl_fasync);
    if (fl->fl_fasync) {
      printk(KERN_ERR "locks_delete_lock: fasync == %p\n", static_cast<void*>(fl->fl_fasync));
      fl->fl_fasync = nullptr;
    }
    locks_delete_lock(before);
  }
  return 0;
}

int __break_lease(inode* inode, u32 mode) {
  bool want_write = (mode & O_ACCMODE) != O_RDONLY;
  file_lock* probe = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
  if (IS_ERR(probe)) return static_cast<int>(PTR_ERR(probe));
  int error = 0;
  lock_flocks();
  time_out_leases(inode);
  file_lock* first = inode->i_flock;
  if (first && IS_LEASE(first) && lease_conflicts(inode, probe)) {
    bool mine = false;
    for (file_lock* fl = first; fl && IS_LEASE(fl); fl = fl->fl_next) {
      if (fl->fl_owner == get_current()->files) mine = true;
    }
    start_lease_breaks(first, want_write);
    if (mine || (mode & O_NONBLOCK)) {
      error = -EWOULDBLOCK;
    } else {
      for (;;) {
        long slept = wait_for_lease(inode, probe);
        if (slept < 0) {
          error = static_cast<int>(slept);
          break;
        }
        if (slept == 0) time_out_leases(inode);
        first = inode->i_flock;
        if (!first || !IS_LEASE(first) || !lease_conflicts(inode, probe)) break;
      }
    }
  }
  unlock_flocks();
  locks_free_lock(probe);
  return error;
}

int break_lease(inode* inode, u32 mode) {
  if (__atomic_load_n(&inode->i_flock, __ATOMIC_ACQUIRE)) return __break_lease(inode, mode);
  return 0;
}

void lease_get_mtime(inode* inode, timespec* time) {
  file_lock* flock = __atomic_load_n(&inode->i_flock, __ATOMIC_ACQUIRE);
  if (flock && IS_LEASE(flock) && flock->fl_type == F_WRLCK) {
    *time = current_fs_time(inode->i_sb);
  } else {
    *time = inode->i_mtime;
  }
}

int generic_setlease(file* filp, long type, file_lock** flp) {
  inode* inode = file_inode(filp);
  if (!uid_eq(current_cred()->fsuid, inode->i_uid) && !capable(CAP_LEASE)) return -EACCES;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  time_out_leases(inode);
  switch (type) {
    case F_UNLCK: return generic_delete_lease(filp);
    case F_RDLCK:
    case F_WRLCK: return generic_add_lease(filp, type, flp);
    default: return -EINVAL;
  }
}

namespace {

int __vfs_setlease(file* filp, long type, file_lock** lease) {
  if (filp->f_op && filp->f_op->setlease) return filp->f_op->setlease(filp, type, lease);
  return generic_setlease(filp, type, lease);
}

}  // namespace

int vfs_setlease(file* filp, long type, file_lock** lease) {
  lock_flocks();
  int error = __vfs_setlease(filp, type, lease);
  unlock_flocks();
  return error;
}

int fcntl_setlease(u32 fd, file* filp, long type) {
  if (type == F_UNLCK) return vfs_setlease(filp, F_UNLCK, nullptr);
  file_lock* fl = lease_alloc(filp, static_cast<int>(type));
  if (IS_ERR(fl)) return static_cast<int>(PTR_ERR(fl));
  fasync_struct* fresh = fasync_alloc();
  if (!fresh) {
    locks_free_lock(fl);
    return -ENOMEM;
  }
  file_lock* ret = fl;
  lock_flocks();
  int error = __vfs_setlease(filp, type, &ret);
  if (error) {
    unlock_flocks();
    locks_free_lock(fl);
    fasync_free(fresh);
    return error;
  }
  if (ret != fl) locks_free_lock(fl);
  if (!fasync_insert_entry(static_cast<int>(fd), filp, &ret->fl_fasync, fresh)) fresh = nullptr;
  __f_setown(filp, task_pid(get_current()), FOWN_PROCESS, 0);
  unlock_flocks();
  if (fresh) fasync_free(fresh);
  return 0;
}

int fcntl_getlease(file* filp) {
  int type = F_UNLCK;
  inode* inode = file_inode(filp);
  lock_flocks();
  time_out_leases(inode);
  for (file_lock* fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
    if (fl->fl_file != filp) continue;
    if (fl->fl_flags & FL_UNLOCK_PENDING) {
      type = F_UNLCK;
    } else if (fl->fl_flags & FL_DOWNGRADE_PENDING) {
      type = F_RDLCK;
    } else {
      type = fl->fl_type;
    }
    break;
  }
  unlock_flocks();
  return type;
}

// ---- Mandatory locking ----------------------------------------------------------------

bool mandatory_lock(const inode* inode) {
  return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

int locks_mandatory_locked(inode* inode) {
  void* owner = get_current()->files;
  file_lock* fl;
  lock_flocks();
  for (fl = inode->i_flock; fl; fl = fl->fl_next) {
    if (IS_POSIX(fl) && fl->fl_owner != owner) break;
  }
  unlock_flocks();
  return fl ? -EAGAIN : 0;
}

int locks_mandatory_area(int read_write, inode* inode, file* filp, s64 offset, size_t count) {
  file_lock fl;
  locks_init_lock(&fl);
  fl.fl_owner = get_current()->files;
  fl.fl_pid = get_current()->tgid;
  fl.fl_file = filp;
  fl.fl_flags = FL_POSIX | FL_ACCESS;
  if (filp && !(filp->f_flags & O_NONBLOCK)) fl.fl_flags |= FL_SLEEP;
  fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
  fl.fl_start = offset;
  fl.fl_end = offset + static_cast<s64>(count) - 1;
  for (;;) {
    int error = posix_lock_inode_access(inode, &fl);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(&fl);
    if (error) return error;
    // The mode may have changed while we slept: only a file still under
    // mandatory locking is checked again.
    if (!mandatory_lock(inode)) return 0;
  }
}

int locks_verify_locked(inode* inode) { return mandatory_lock(inode) ? locks_mandatory_locked(inode) : 0; }

int locks_verify_area(int read_write, inode* inode, file* filp, s64 offset, size_t count) {
  if (!__atomic_load_n(&inode->i_flock, __ATOMIC_ACQUIRE) || !mandatory_lock(inode)) return 0;
  return locks_mandatory_area(read_write, inode, filp, offset, count);
}

int locks_verify_truncate(inode* inode, file* filp, s64 size) {
  if (!__atomic_load_n(&inode->i_flock, __ATOMIC_ACQUIRE) || !mandatory_lock(inode)) return 0;
  s64 now = i_size_read(inode);
  s64 from = size < now ? size : now;
  s64 len = size < now ? now - size : size - now;
  return locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, filp, from, static_cast<size_t>(len));
}

}  // namespace zelvo
