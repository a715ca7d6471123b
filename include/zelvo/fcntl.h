// File control: the fcntl calls, a file's signal owner, and the
// notification lists behind O_ASYNC through which drivers signal owners
// when data arrives.
#pragma once

#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct file;
struct pid;
struct fown_struct;

// ---- Commands (MIPS numbers) ---------------------------------------------------------------

inline constexpr u32 F_DUPFD = 0;
inline constexpr u32 F_GETFD = 1;
inline constexpr u32 F_SETFD = 2;
inline constexpr u32 F_GETFL = 3;
inline constexpr u32 F_SETFL = 4;
inline constexpr u32 F_SETLK = 6;
inline constexpr u32 F_SETLKW = 7;
inline constexpr u32 F_SETSIG = 10;
inline constexpr u32 F_GETSIG = 11;
inline constexpr u32 F_GETLK = 14;
inline constexpr u32 F_SETOWN_EX = 15;
inline constexpr u32 F_GETOWN_EX = 16;
inline constexpr u32 F_GETOWN = 23;
inline constexpr u32 F_SETOWN = 24;
inline constexpr u32 F_GETLK64 = 33;
inline constexpr u32 F_SETLK64 = 34;
inline constexpr u32 F_SETLKW64 = 35;
inline constexpr u32 F_SETLEASE = 1024;
inline constexpr u32 F_GETLEASE = 1025;
inline constexpr u32 F_NOTIFY = 1026;
inline constexpr u32 F_DUPFD_CLOEXEC = 1030;
inline constexpr u32 FD_CLOEXEC = 1;

// Owner types of the extended owner record.
inline constexpr s32 F_OWNER_TID = 0;
inline constexpr s32 F_OWNER_PID = 1;
inline constexpr s32 F_OWNER_PGRP = 2;

// Owner kinds kept in fown_struct::pid_type: the process (its whole thread
// group is signalled), the process group, or one thread.
inline constexpr int FOWN_PROCESS = 0;
inline constexpr int FOWN_PGRP = 1;
inline constexpr int FOWN_THREAD = 3;

// The extended owner record as user space lays it out.
struct f_owner_ex {
  s32 type;
  s32 pid;
};
static_assert(sizeof(f_owner_ex) == 8);

// Reasons of a notification (si_code without its class marker).
inline constexpr s32 POLL_IN = 1;
inline constexpr s32 POLL_OUT = 2;
inline constexpr s32 POLL_MSG = 3;
inline constexpr s32 POLL_ERR = 4;
inline constexpr s32 POLL_PRI = 5;
inline constexpr s32 POLL_HUP = 6;

// ---- System calls ---------------------------------------------------------------------------

s32 sys_fcntl(u32 fd, u32 cmd, u32 arg);
s32 sys_fcntl64(u32 fd, u32 cmd, u32 arg);

// ---- The signal owner -------------------------------------------------------------------

int f_setown(file* filp, s32 arg, int force);
int __f_setown(file* filp, pid* p, int type, int force);
void f_delown(file* filp);
s32 f_getown(file* filp);

// ---- Notification lists -----------------------------------------------------------------------

inline constexpr u32 FASYNC_MAGIC = 0x4601;

struct fasync_struct {
  spinlock fa_lock;
  u32 magic;
  int fa_fd;
  fasync_struct* fa_next;
  file* fa_file;
  rcu_head fa_rcu;
};

// 1 when the list changed, 0 when not, -ENOMEM.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp);
// An entry allocated before a spinlock is taken and inserted under it:
// insertion returns the entry filp already has on the list (its
// descriptor updated; the fresh one is then the caller's to free) or null
// when fresh was linked in.
fasync_struct* fasync_alloc();
void fasync_free(fasync_struct* entry);
fasync_struct* fasync_insert_entry(int fd, file* filp, fasync_struct** fapp, fasync_struct* fresh);
// Signals the owner of every file on the list; safe in interrupt context.
void kill_fasync(fasync_struct** fp, int sig, s32 band);
void send_sigio(fown_struct* fown, int fd, s32 band);
int send_sigurg(fown_struct* fown);

// Creates "fasync_cache"; run from the level-6 initcalls.
int fcntl_init();

}  // namespace zelvo
