// The process and system information calls: resource limits and usage,
// CPU times, process groups and sessions, and the current CPU.
#pragma once

#include <zelvo/signal_struct.h>
#include <zelvo/types.h>

namespace zelvo {

// The 64-bit limit record of prlimit64; all ones means unlimited.
struct rlimit64 {
  u64 rlim_cur;
  u64 rlim_max;
};
static_assert(sizeof(rlimit64) == 16);
inline constexpr u64 RLIM64_INFINITY = ~u64{0};

// What getrusage reports, in the user layout (72 bytes).
struct rusage {
  timeval ru_utime;
  timeval ru_stime;
  s32 ru_maxrss;  // KB
  s32 ru_ixrss, ru_idrss, ru_isrss;
  s32 ru_minflt, ru_majflt;
  s32 ru_nswap;
  s32 ru_inblock, ru_oublock;
  s32 ru_msgsnd, ru_msgrcv, ru_nsignals;
  s32 ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);

// CPU times of a process and its reaped children, in 1/100 s.
struct tms {
  s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};

// getrusage "who".
inline constexpr int RUSAGE_SELF = 0;
inline constexpr int RUSAGE_CHILDREN = -1;
inline constexpr int RUSAGE_BOTH = -2;  // the process and its children: wait calls
inline constexpr int RUSAGE_THREAD = 1;

// Reads and sets a limit of task's process; old and new may be null.
int do_prlimit(task_struct* tsk, u32 resource, const struct rlimit* new_rlim, struct rlimit* old_rlim);
// Stores task's resource usage for who at the user address ru.
int getrusage(task_struct* p, int who, u32 ru);

s32 sys_getrlimit(u32 resource, u32 rlim);
s32 sys_setrlimit(u32 resource, u32 rlim);
s32 sys_prlimit64(s32 pid, u32 resource, u32 new_rlim, u32 old_rlim);
s32 sys_getrusage(s32 who, u32 ru);
s32 sys_times(u32 tbuf);
s32 sys_getcpu(u32 cpup, u32 nodep, u32 unused);

// The nice values of a process (which 0), process group (1) or user (2):
// getpriority answers 20 - the strongest nice among them.
s32 sys_setpriority(s32 which, s32 who, s32 niceval);
s32 sys_getpriority(s32 which, s32 who);

s32 sys_prctl(s32 option, u32 arg2, u32 arg3, u32 arg4, u32 arg5);

s32 sys_setpgid(s32 pid, s32 pgid);
s32 sys_getpgid(s32 pid);
s32 sys_getpgrp();
s32 sys_getsid(s32 pid);
s32 sys_setsid();

}  // namespace zelvo
