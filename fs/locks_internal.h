// What the lock files share: the lock of every list, the lists, and the
// list edits, all called with file_lock_lock held unless said otherwise.
#pragma once

#include <zelvo/filelock.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>

namespace zelvo {

extern spinlock file_lock_lock;
extern list_head file_lock_list;  // active locks, newest first
extern list_head blocked_list;    // blocked POSIX requests

inline bool IS_POSIX(const file_lock* fl) { return fl->fl_flags & FL_POSIX; }
inline bool IS_FLOCK(const file_lock* fl) { return fl->fl_flags & FL_FLOCK; }
inline bool IS_LEASE(const file_lock* fl) { return fl->fl_flags & FL_LEASE; }

bool posix_same_owner(file_lock* a, file_lock* b);
// At least one of the two is a write lock.
bool locks_conflict(const file_lock* a, const file_lock* b);
bool posix_locks_conflict(file_lock* caller, file_lock* sys);

// Links fl in at pos (and on the global list) with the current thread
// group's pid; deleting unlinks it, wakes its waiters and frees it.
void locks_insert_lock(file_lock** pos, file_lock* fl);
void locks_delete_lock(file_lock** pos);
void locks_insert_block_locked(file_lock* blocker, file_lock* waiter);
void __locks_delete_block(file_lock* waiter);
void locks_wake_up_blocks(file_lock* blocker);

// Without file_lock_lock held.
void locks_delete_block(file_lock* waiter);
int locks_wait_unblocked(file_lock* fl);
int posix_lock_inode_access(inode* inode, file_lock* fl);

}  // namespace zelvo
