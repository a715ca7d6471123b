// Waiting for children: the options of the wait calls, one call's state,
// the wait core and the system calls.
#pragma once

#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>

namespace zelvo {

// Wait options.
inline constexpr int WNOHANG = 0x1;
inline constexpr int WUNTRACED = 0x2;
inline constexpr int WSTOPPED = WUNTRACED;
inline constexpr int WEXITED = 0x4;
inline constexpr int WCONTINUED = 0x8;
inline constexpr int WNOWAIT = 0x01000000;
inline constexpr int __WNOTHREAD = 0x20000000;
inline constexpr int __WALL = 0x40000000;
inline constexpr int __WCLONE = static_cast<int>(0x80000000u);
// waitid id types.
inline constexpr int P_ALL = 0;
inline constexpr int P_PID = 1;
inline constexpr int P_PGID = 2;

// One wait call.
struct wait_opts {
  pid_type wo_type;  // PIDTYPE_PID, PIDTYPE_PGID, or PIDTYPE_MAX for any child
  int wo_flags;
  struct pid* wo_pid;  // referenced by the caller
  u32 wo_info;         // user addresses, 0 for none
  u32 wo_stat;
  u32 wo_rusage;
  waitqueue_entry child_wait;  // on the process's wait_chldexit
  int notask_error;
  // The report as the kernel saw it, for in-kernel waiters: the wait status,
  // the child's state code (CLD_*) and its pid.
  int ko_status;
  int ko_why;
  int ko_pid;
};

// The wait core: a child's pid, 0 (WNOHANG and nothing to report), -ECHILD,
// -ERESTARTSYS, or a user-store error.
long do_wait(wait_opts* wo);
long sys_wait4(int upid, u32 stat_addr, int options, u32 ru);
long sys_waitpid(int upid, u32 stat_addr, int options);
long sys_waitid(int which, int upid, u32 infop, int options, u32 ru);

// Makes pid the session and process group of the caller's group leader;
// tasklist_lock is held for writing.
void __set_special_pids(struct pid* pid);
// The session of the process group pgrp (found through its first member,
// else through the process of that number), or null; under tasklist_lock
// or RCU.
struct pid* session_of_pgrp(struct pid* pgrp);

}  // namespace zelvo
