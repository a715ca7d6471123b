// The lock records and their lists: allocation and copies, conflicts,
// insertion and deletion, blocking and waking, and the POSIX and flock
// algorithms. Every list edit runs under file_lock_lock; requesters sleep
// on their own wait queue and retry from the start when woken.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/filelock.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "locks_internal.h"

namespace zelvo {

spinlock file_lock_lock;
list_head file_lock_list = {&file_lock_list, &file_lock_list};
list_head blocked_list = {&blocked_list, &blocked_list};

namespace {

kmem_cache* filelock_cache;

// The deadlock walk gives up (finding none) after this many steps.
constexpr int MAX_DEADLK_ITERATIONS = 10;

void locks_init_lock_heads(file_lock* fl) {
  INIT_LIST_HEAD(&fl->fl_link);
  INIT_LIST_HEAD(&fl->fl_block);
  init_waitqueue_head(&fl->fl_wait);
}

void locks_copy_private(file_lock* dst, file_lock* src) {
  if (src->fl_ops) {
    if (src->fl_ops->fl_copy_lock) src->fl_ops->fl_copy_lock(dst, src);
    dst->fl_ops = src->fl_ops;
  }
  if (src->fl_lmops) dst->fl_lmops = src->fl_lmops;
}

// ---- Conflicts --------------------------------------------------------------------

bool locks_overlap(const file_lock* a, const file_lock* b) { return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start; }

bool flock_locks_conflict(file_lock* caller, file_lock* sys) {
  if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file) return false;
  if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND)) return false;
  return locks_conflict(caller, sys);
}

// ---- Blocking ---------------------------------------------------------------------

void locks_insert_block(file_lock* blocker, file_lock* waiter) {
  BUG_ON(!list_empty(&waiter->fl_block));
  waiter->fl_next = blocker;
  list_add_tail(&waiter->fl_block, &blocker->fl_block);
  if (IS_POSIX(blocker)) list_add(&waiter->fl_link, &blocked_list);
}

// The lock a blocked request of block_fl's owner waits for, or null.
file_lock* what_owner_is_waiting_for(file_lock* block_fl) {
  file_lock* fl;
  list_for_each_entry(fl, &blocked_list, fl_link) {
    if (posix_same_owner(fl, block_fl)) return fl->fl_next;
  }
  return nullptr;
}

bool posix_locks_deadlock(file_lock* caller, file_lock* block_fl) {
  int steps = 0;
  while ((block_fl = what_owner_is_waiting_for(block_fl))) {
    if (steps++ > MAX_DEADLK_ITERATIONS) return false;
    if (posix_same_owner(caller, block_fl)) return true;
  }
  return false;
}

// ---- The POSIX algorithm ------------------------------------------------------------

// Queues request behind the first POSIX lock it conflicts with, or says why
// it cannot be; 0 when there is none.
int posix_find_conflict(inode* inode, file_lock* request, file_lock* conflock) {
  for (file_lock* fl = inode->i_flock; fl; fl = fl->fl_next) {
    if (!IS_POSIX(fl) || !posix_locks_conflict(request, fl)) continue;
    if (conflock) __locks_copy_lock(conflock, fl);
    if (!(request->fl_flags & FL_SLEEP)) return -EAGAIN;
    if (posix_locks_deadlock(request, fl)) return -EDEADLK;
    locks_insert_block(fl, request);
    return FILE_LOCK_DEFERRED;
  }
  return 0;
}

// The spare records of one request, allocated before the spinlock is taken.
struct spares {
  file_lock* first = nullptr;
  file_lock* second = nullptr;
  ~spares() {
    if (first) locks_free_lock(first);
    if (second) locks_free_lock(second);
  }
};

// The owner's locks around the request, found by the walk below.
struct posix_walk {
  file_lock** before;
  file_lock* left = nullptr;
  file_lock* right = nullptr;
  bool added = false;
};

// Merges, converts and trims the owner's consecutive locks against
// request; request may become one of the listed locks.
void posix_walk_owner_locks(posix_walk* w, file_lock*& request) {
  file_lock* fl;
  while ((fl = *w->before) && posix_same_owner(request, fl)) {
    if (request->fl_type == fl->fl_type) {
      // start - 1 rather than end + 1 so that OFFSET_MAX never overflows.
      if (fl->fl_end < request->fl_start - 1) goto next_lock;
      if (fl->fl_start - 1 > request->fl_end) break;
      if (fl->fl_start > request->fl_start) {
        fl->fl_start = request->fl_start;
      } else {
        request->fl_start = fl->fl_start;
      }
      if (fl->fl_end < request->fl_end) {
        fl->fl_end = request->fl_end;
      } else {
        request->fl_end = fl->fl_end;
      }
      if (w->added) {
        locks_delete_lock(w->before);
        continue;
      }
      request = fl;
      w->added = true;
    } else {
      if (fl->fl_end < request->fl_start) goto next_lock;
      if (fl->fl_start > request->fl_end) break;
      if (request->fl_type == F_UNLCK) w->added = true;
      if (fl->fl_start < request->fl_start) w->left = fl;
      if (fl->fl_end > request->fl_end) {
        w->right = fl;
        break;
      }
      if (fl->fl_start >= request->fl_start) {
        // The lock lies inside the request.
        if (w->added) {
          locks_delete_lock(w->before);
          continue;
        }
        locks_wake_up_blocks(fl);
        fl->fl_start = request->fl_start;
        fl->fl_end = request->fl_end;
        fl->fl_type = request->fl_type;
        locks_release_private(fl);
        locks_copy_private(fl, request);
        request = fl;
        w->added = true;
      }
    }
  next_lock:
    w->before = &fl->fl_next;
  }
}

int __posix_lock_file(inode* inode, file_lock* request, file_lock* conflock) {
  spares spare;
  bool whole_unlock = request->fl_type == F_UNLCK && request->fl_start == 0 && request->fl_end == OFFSET_MAX;
  if (!(request->fl_flags & FL_ACCESS) && !whole_unlock) {
    spare.first = locks_alloc_lock();
    spare.second = locks_alloc_lock();
  }
  lock_flocks();
  int error = 0;
  if (request->fl_type != F_UNLCK) error = posix_find_conflict(inode, request, conflock);
  if (error || (request->fl_flags & FL_ACCESS)) {
    unlock_flocks();
    return error;
  }
  posix_walk w{&inode->i_flock};
  // Skip to the owner's first lock: each owner's locks sit together.
  file_lock* fl;
  while ((fl = *w.before) && (!IS_POSIX(fl) || !posix_same_owner(request, fl))) w.before = &fl->fl_next;
  posix_walk_owner_locks(&w, request);
  if (w.right && w.left == w.right && !spare.second) {
    error = -ENOLCK;
  } else if (!w.added && request->fl_type == F_UNLCK) {
    if (request->fl_flags & FL_EXISTS) error = -ENOENT;
  } else if (!w.added && !spare.first) {
    error = -ENOLCK;
  } else {
    if (!w.added) {
      locks_copy_lock(spare.first, request);
      locks_insert_lock(w.before, spare.first);
      spare.first = nullptr;
    }
    if (w.right) {
      if (w.left == w.right) {
        // The request splits one lock: its front part becomes a new lock.
        w.left = spare.second;
        spare.second = nullptr;
        locks_copy_lock(w.left, w.right);
        locks_insert_lock(w.before, w.left);
      }
      w.right->fl_start = request->fl_end + 1;
      locks_wake_up_blocks(w.right);
    }
    if (w.left) {
      w.left->fl_end = request->fl_start - 1;
      locks_wake_up_blocks(w.left);
    }
  }
  unlock_flocks();
  return error;
}

// ---- The flock algorithm ------------------------------------------------------------

int flock_lock_file(file* filp, file_lock* request) {
  inode* inode = file_inode(filp);
  file_lock* new_fl = nullptr;
  if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
    new_fl = locks_alloc_lock();
    if (!new_fl) return -ENOMEM;
  }
  int error = 0;
  file_lock** before;
  file_lock* fl;
  lock_flocks();
  if (!(request->fl_flags & FL_ACCESS)) {
    bool found = false;
    for (before = &inode->i_flock; (fl = *before); before = &fl->fl_next) {
      if (IS_POSIX(fl)) break;
      if (IS_LEASE(fl) || fl->fl_file != filp) continue;
      if (request->fl_type == fl->fl_type) goto out;
      // A conversion first gives up the old lock.
      found = true;
      locks_delete_lock(before);
      break;
    }
    if (request->fl_type == F_UNLCK) {
      if (!found && (request->fl_flags & FL_EXISTS)) error = -ENOENT;
      goto out;
    }
    if (found) {
      // Someone of higher priority may take the file in between.
      unlock_flocks();
      cond_resched();
      lock_flocks();
    }
  }
  for (before = &inode->i_flock; (fl = *before); before = &fl->fl_next) {
    if (IS_POSIX(fl)) break;
    if (IS_LEASE(fl) || !flock_locks_conflict(request, fl)) continue;
    error = -EAGAIN;
    if (!(request->fl_flags & FL_SLEEP)) goto out;
    error = FILE_LOCK_DEFERRED;
    locks_insert_block(fl, request);
    goto out;
  }
  if (request->fl_flags & FL_ACCESS) goto out;
  locks_copy_lock(new_fl, request);
  locks_insert_lock(before, new_fl);
  new_fl = nullptr;
out:
  unlock_flocks();
  if (new_fl) locks_free_lock(new_fl);
  return error;
}

}  // namespace

// ---- Shared with the other lock files --------------------------------------------------

bool posix_same_owner(file_lock* a, file_lock* b) {
  if (a->fl_lmops && a->fl_lmops->lm_compare_owner)
    return b->fl_lmops == a->fl_lmops && a->fl_lmops->lm_compare_owner(a, b);
  return a->fl_owner == b->fl_owner;
}

bool locks_conflict(const file_lock* a, const file_lock* b) { return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK; }

bool posix_locks_conflict(file_lock* caller, file_lock* sys) {
  if (!IS_POSIX(sys) || posix_same_owner(caller, sys)) return false;
  if (!locks_overlap(caller, sys)) return false;
  return locks_conflict(caller, sys);
}

void __locks_delete_block(file_lock* waiter) {
  list_del_init(&waiter->fl_block);
  list_del_init(&waiter->fl_link);
  __atomic_store_n(&waiter->fl_next, nullptr, __ATOMIC_RELEASE);
}

void locks_delete_block(file_lock* waiter) {
  lock_flocks();
  __locks_delete_block(waiter);
  unlock_flocks();
}

void locks_insert_block_locked(file_lock* blocker, file_lock* waiter) { locks_insert_block(blocker, waiter); }

void locks_wake_up_blocks(file_lock* blocker) {
  while (!list_empty(&blocker->fl_block)) {
    file_lock* waiter = list_entry(blocker->fl_block.next, file_lock, fl_block);
    __locks_delete_block(waiter);
    if (waiter->fl_lmops && waiter->fl_lmops->lm_notify) {
      waiter->fl_lmops->lm_notify(waiter);
    } else {
      wake_up(&waiter->fl_wait);
    }
  }
}

void locks_insert_lock(file_lock** pos, file_lock* fl) {
  list_add(&fl->fl_link, &file_lock_list);
  fl->fl_nspid = get_task_pid(get_current()->group_leader, PIDTYPE_PID);
  fl->fl_next = *pos;
  __atomic_store_n(pos, fl, __ATOMIC_RELEASE);
}

void locks_delete_lock(file_lock** pos) {
  file_lock* fl = *pos;
  __atomic_store_n(pos, fl->fl_next, __ATOMIC_RELEASE);
  fl->fl_next = nullptr;
  list_del_init(&fl->fl_link);
  put_pid(fl->fl_nspid);
  fl->fl_nspid = nullptr;
  locks_wake_up_blocks(fl);
  locks_free_lock(fl);
}

// Sleeps until the request's blocker lets it go: 0, or -ERESTARTSYS after
// taking it off the blocker when a signal came first.
int locks_wait_unblocked(file_lock* fl) {
  int error = wait_event_interruptible(&fl->fl_wait, [fl] { return !__atomic_load_n(&fl->fl_next, __ATOMIC_ACQUIRE); });
  if (error) locks_delete_block(fl);
  return error;
}

// ---- Records ------------------------------------------------------------------------

file_lock* locks_alloc_lock() {
  auto* fl = static_cast<file_lock*>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
  if (fl) locks_init_lock_heads(fl);
  return fl;
}

void locks_release_private(file_lock* fl) {
  if (fl->fl_ops) {
    if (fl->fl_ops->fl_release_private) fl->fl_ops->fl_release_private(fl);
    fl->fl_ops = nullptr;
  }
  fl->fl_lmops = nullptr;
}

void locks_free_lock(file_lock* fl) {
  BUG_ON(waitqueue_active(&fl->fl_wait));
  BUG_ON(!list_empty(&fl->fl_block));
  BUG_ON(!list_empty(&fl->fl_link));
  locks_release_private(fl);
  kmem_cache_free(filelock_cache, fl);
}

void locks_init_lock(file_lock* fl) {
  memset(fl, 0, sizeof(*fl));
  locks_init_lock_heads(fl);
}

void __locks_copy_lock(file_lock* dst, const file_lock* src) {
  dst->fl_owner = src->fl_owner;
  dst->fl_pid = src->fl_pid;
  dst->fl_file = nullptr;
  dst->fl_flags = src->fl_flags;
  dst->fl_type = src->fl_type;
  dst->fl_start = src->fl_start;
  dst->fl_end = src->fl_end;
  dst->fl_ops = nullptr;
  dst->fl_lmops = nullptr;
}

void locks_copy_lock(file_lock* dst, file_lock* src) {
  locks_release_private(dst);
  __locks_copy_lock(dst, src);
  dst->fl_file = src->fl_file;
  dst->fl_ops = src->fl_ops;
  dst->fl_lmops = src->fl_lmops;
  locks_copy_private(dst, src);
}

void lock_flocks() { spin_lock(&file_lock_lock); }
void unlock_flocks() { spin_unlock(&file_lock_lock); }

// ---- POSIX and flock locks ---------------------------------------------------------

void posix_test_lock(file* filp, file_lock* fl) {
  lock_flocks();
  file_lock* cfl = file_inode(filp)->i_flock;
  for (; cfl; cfl = cfl->fl_next) {
    if (IS_POSIX(cfl) && posix_locks_conflict(fl, cfl)) break;
  }
  if (cfl) {
    __locks_copy_lock(fl, cfl);
    if (cfl->fl_nspid) fl->fl_pid = pid_vnr(cfl->fl_nspid);
  } else {
    fl->fl_type = F_UNLCK;
  }
  unlock_flocks();
}

int posix_lock_file(file* filp, file_lock* fl, file_lock* conflock) {
  return __posix_lock_file(file_inode(filp), fl, conflock);
}

int posix_lock_inode_access(inode* inode, file_lock* fl) { return __posix_lock_file(inode, fl, nullptr); }

int posix_lock_file_wait(file* filp, file_lock* fl) {
  for (;;) {
    int error = posix_lock_file(filp, fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(fl);
    if (error) return error;
  }
}

int flock_lock_file_wait(file* filp, file_lock* fl) {
  for (;;) {
    int error = flock_lock_file(filp, fl);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(fl);
    if (error) return error;
  }
}

int vfs_test_lock(file* filp, file_lock* fl) {
  if (filp->f_op && filp->f_op->lock) return filp->f_op->lock(filp, static_cast<int>(F_GETLK), fl);
  posix_test_lock(filp, fl);
  return 0;
}

int vfs_lock_file(file* filp, u32 cmd, file_lock* fl, file_lock* conf) {
  if (filp->f_op && filp->f_op->lock) return filp->f_op->lock(filp, static_cast<int>(cmd), fl);
  return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(file* filp, file_lock* fl) {
  if (filp->f_op && filp->f_op->lock) return filp->f_op->lock(filp, static_cast<int>(F_CANCELLK), fl);
  return 0;
}

int posix_unblock_lock(file*, file_lock* waiter) {
  int status = 0;
  lock_flocks();
  if (waiter->fl_next) {
    __locks_delete_block(waiter);
  } else {
    status = -ENOENT;
  }
  unlock_flocks();
  return status;
}

int lock_may_read(inode* inode, s64 start, s64 len) {
  int result = 1;
  lock_flocks();
  for (file_lock* fl = inode->i_flock; fl; fl = fl->fl_next) {
    if (IS_POSIX(fl)) {
      if (fl->fl_type == F_RDLCK) continue;
      if (fl->fl_end < start || fl->fl_start > start + len) continue;
    } else if (IS_FLOCK(fl)) {
      if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & LOCK_READ)) continue;
    } else {
      continue;
    }
    result = 0;
    break;
  }
  unlock_flocks();
  return result;
}

int lock_may_write(inode* inode, s64 start, s64 len) {
  int result = 1;
  lock_flocks();
  for (file_lock* fl = inode->i_flock; fl; fl = fl->fl_next) {
    if (IS_POSIX(fl)) {
      if (fl->fl_end < start || fl->fl_start > start + len) continue;
    } else if (IS_FLOCK(fl)) {
      if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & LOCK_WRITE)) continue;
    } else {
      continue;
    }
    result = 0;
    break;
  }
  unlock_flocks();
  return result;
}

// ---- Close and release -----------------------------------------------------------------

void locks_remove_posix(file* filp, void* owner) {
  if (!__atomic_load_n(&file_inode(filp)->i_flock, __ATOMIC_ACQUIRE)) return;
  file_lock lock;
  locks_init_lock(&lock);
  lock.fl_type = F_UNLCK;
  lock.fl_flags = FL_POSIX | FL_CLOSE;
  lock.fl_start = 0;
  lock.fl_end = OFFSET_MAX;
  lock.fl_owner = owner;
  lock.fl_pid = get_current()->tgid;
  lock.fl_file = filp;
  vfs_lock_file(filp, F_SETLK, &lock, nullptr);
  if (lock.fl_ops && lock.fl_ops->fl_release_private) lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_flock(file* filp) {
  inode* inode = file_inode(filp);
  if (!__atomic_load_n(&inode->i_flock, __ATOMIC_ACQUIRE)) return;
  if (filp->f_op && filp->f_op->flock) {
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_pid = get_current()->tgid;
    fl.fl_file = filp;
    fl.fl_flags = FL_FLOCK;
    fl.fl_type = F_UNLCK;
    fl.fl_end = OFFSET_MAX;
    filp->f_op->flock(filp, static_cast<int>(F_SETLKW), &fl);
    if (fl.fl_ops && fl.fl_ops->fl_release_private) fl.fl_ops->fl_release_private(&fl);
  }
  lock_flocks();
  file_lock** before = &inode->i_flock;
  file_lock* fl;
  while ((fl = *before)) {
    if (fl->fl_file != filp) {
      before = &fl->fl_next;
      continue;
    }
    if (IS_LEASE(fl)) {
      lease_modify(before, F_UNLCK);
      continue;
    }
    if (IS_POSIX(fl)) {
      // Every close drops its owner's POSIX locks, so none should be left
      // on the last release; one that is belongs to no descriptor any
      // more: say so once and let it go rather than leave it listed.
      WARN_ON_ONCE(true);
      printk(KERN_WARNING "locks_remove_flock: POSIX lock of pid %d left at release, removed\n", fl->fl_pid);
    }
    locks_delete_lock(before);
  }
  unlock_flocks();
}

// ---- Start-up ------------------------------------------------------------------------

int filelock_init() {
  if (filelock_cache) return 0;
  spin_lock_init(&file_lock_lock);
  filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
  return 0;
}
core_initcall(filelock_init);

}  // namespace zelvo
