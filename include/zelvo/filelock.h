// File locks and leases: POSIX record locks owned by descriptor tables,
// whole-file flock locks owned by open files, and leases whose holders are
// told by a signal when another open conflicts. Every inode keeps one
// singly linked list of them (leases and flock locks first, then POSIX
// locks), guarded with the global list of active locks and the list of
// blocked POSIX requests by one spinlock.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct fasync_struct;
struct file;
struct inode;
struct pid;

inline constexpr s64 OFFSET_MAX = 0x7FFFFFFFFFFFFFFFLL;

// Lock types, as user records carry them.
inline constexpr u8 F_RDLCK = 0;
inline constexpr u8 F_WRLCK = 1;
inline constexpr u8 F_UNLCK = 2;

inline constexpr u32 F_CANCELLK = 1029;

// flock commands.
inline constexpr u32 LOCK_SH = 1;
inline constexpr u32 LOCK_EX = 2;
inline constexpr u32 LOCK_NB = 4;
inline constexpr u32 LOCK_UN = 8;
inline constexpr u32 LOCK_MAND = 0x20;  // share-mode lock, never conflicts with flock
inline constexpr u32 LOCK_READ = 0x40;
inline constexpr u32 LOCK_WRITE = 0x80;
inline constexpr u32 LOCK_RW = 0xC0;

// file_lock::fl_flags.
inline constexpr u32 FL_POSIX = 0x001;
inline constexpr u32 FL_FLOCK = 0x002;
inline constexpr u32 FL_ACCESS = 0x008;  // look for conflicts only, never insert
inline constexpr u32 FL_EXISTS = 0x010;  // unlocking a missing lock answers -ENOENT
inline constexpr u32 FL_LEASE = 0x020;
inline constexpr u32 FL_CLOSE = 0x040;
inline constexpr u32 FL_SLEEP = 0x080;
inline constexpr u32 FL_DOWNGRADE_PENDING = 0x100;
inline constexpr u32 FL_UNLOCK_PENDING = 0x200;

// A request that was queued behind a conflicting lock; the caller sleeps.
inline constexpr int FILE_LOCK_DEFERRED = 1;

struct file_lock;

struct file_lock_operations {
  void (*fl_copy_lock)(file_lock* dst, file_lock* src);
  void (*fl_release_private)(file_lock* fl);
};

struct lock_manager_operations {
  int (*lm_compare_owner)(file_lock* a, file_lock* b);
  void (*lm_notify)(file_lock* blocked);
  int (*lm_grant)(file_lock* fl, file_lock* conf, int result);
  void (*lm_break)(file_lock* lease);
  int (*lm_change)(file_lock** pos, int type);
};

struct file_lock {
  file_lock* fl_next;  // next in the inode's list; for a blocked request, its blocker
  list_head fl_link;   // on the global list of active locks, or on the blocked list
  list_head fl_block;  // requests blocked on this lock; a blocked request's link there
  void* fl_owner;      // descriptor table (POSIX locks, leases) or a lock manager's owner
  u32 fl_flags;
  u8 fl_type;
  s32 fl_pid;
  pid* fl_nspid;  // the locking thread group's pid while the lock is listed
  waitqueue_head fl_wait;
  file* fl_file;
  s64 fl_start;
  s64 fl_end;
  fasync_struct* fl_fasync;     // leases: whom the break signal goes to
  unsigned long fl_break_time;  // jiffies deadline of a lease being broken (0: none)
  unsigned long fl_downgrade_time;
  const file_lock_operations* fl_ops;
  const lock_manager_operations* fl_lmops;
  union {
    void* fl_private[4];  // network file systems' own data
  } fl_u;
};

// The 36-byte record of F_GETLK, F_SETLK and F_SETLKW.
struct flock_o32 {
  s16 l_type;
  s16 l_whence;
  s32 l_start;
  s32 l_len;
  s32 l_sysid;
  s32 l_pid;
  s32 pad[4];
};
static_assert(sizeof(flock_o32) == 36);

// The 32-byte record of the 64-bit commands.
struct flock64_o32 {
  s16 l_type;
  s16 l_whence;
  u32 pad0;
  s64 l_start;
  s64 l_len;
  s32 l_pid;
  u32 pad1;
};
static_assert(sizeof(flock64_o32) == 32);

extern int leases_enable;
extern int lease_break_time;

// ---- Records ------------------------------------------------------------------------

file_lock* locks_alloc_lock();
void locks_free_lock(file_lock* fl);
void locks_init_lock(file_lock* fl);
void locks_copy_lock(file_lock* dst, file_lock* src);
void __locks_copy_lock(file_lock* dst, const file_lock* src);
void locks_release_private(file_lock* fl);

// ---- POSIX and flock locks ---------------------------------------------------------

void posix_test_lock(file* filp, file_lock* fl);
// 0, FILE_LOCK_DEFERRED (queued behind a conflict) or an error.
int posix_lock_file(file* filp, file_lock* fl, file_lock* conflock);
int posix_lock_file_wait(file* filp, file_lock* fl);
int flock_lock_file_wait(file* filp, file_lock* fl);
int vfs_test_lock(file* filp, file_lock* fl);
int vfs_lock_file(file* filp, u32 cmd, file_lock* fl, file_lock* conf);
int vfs_cancel_lock(file* filp, file_lock* fl);
int posix_unblock_lock(file* filp, file_lock* waiter);
int lock_may_read(inode* inode, s64 start, s64 len);
int lock_may_write(inode* inode, s64 start, s64 len);
void lock_flocks();
void unlock_flocks();

// At close: all POSIX locks of owner on the file go.
void locks_remove_posix(file* filp, void* owner);
// At the file's final release: its flock locks and leases go.
void locks_remove_flock(file* filp);

// ---- Mandatory locking ----------------------------------------------------------------

inline constexpr int FLOCK_VERIFY_READ = 1;
inline constexpr int FLOCK_VERIFY_WRITE = 2;

bool mandatory_lock(const inode* inode);
int locks_mandatory_locked(inode* inode);
int locks_mandatory_area(int read_write, inode* inode, file* filp, s64 offset, size_t count);
// The checks of the callers: a truncation of an inode with locks, a range
// read or written, a shared writable mapping; 0 unless locks forbid it.
int locks_verify_locked(inode* inode);
int locks_verify_truncate(inode* inode, file* filp, s64 size);
int locks_verify_area(int read_write, inode* inode, file* filp, s64 offset, size_t count);

// ---- Leases --------------------------------------------------------------------------

int __break_lease(inode* inode, u32 mode);
// Breaks the leases on inode that an open with mode (open flags) conflicts with.
int break_lease(inode* inode, u32 mode);
void lease_get_mtime(inode* inode, timespec* time);
int generic_setlease(file* filp, long type, file_lock** flp);
int vfs_setlease(file* filp, long type, file_lock** lease);
int lease_modify(file_lock** before, int type);

// Start-up: the record cache, and /proc/locks.
int filelock_init();
int proc_locks_init();

// ---- fcntl and flock ------------------------------------------------------------------

int fcntl_getlk(file* filp, u32 user_record);
int fcntl_setlk(u32 fd, file* filp, u32 cmd, u32 user_record);
int fcntl_getlk64(file* filp, u32 user_record);
int fcntl_setlk64(u32 fd, file* filp, u32 cmd, u32 user_record);
int fcntl_setlease(u32 fd, file* filp, long type);
int fcntl_getlease(file* filp);
s32 sys_flock(u32 fd, u32 cmd);

}  // namespace zelvo
