// The per-process CPU-time records that the signal record carries: the
// two CPU-time interval timers and the accumulator of the group's CPU time
// that process CPU timers are checked against.
#pragma once

#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

// CPU clock kinds: user plus system time, user time, scheduler run time.
inline constexpr int CPUCLOCK_PROF = 0;
inline constexpr int CPUCLOCK_VIRT = 1;
inline constexpr int CPUCLOCK_SCHED = 2;
inline constexpr int CPUCLOCK_MAX = 3;

// ITIMER_PROF or ITIMER_VIRTUAL, indexed by CPUCLOCK_PROF / CPUCLOCK_VIRT.
// Times are in jiffies of CPU time; the errors in nanoseconds.
struct cpu_itimer {
  u32 expires;  // absolute group CPU time, 0 = disarmed
  u32 incr;
  u32 error;       // by how much expires was rounded up
  u32 incr_error;  // by how much incr was rounded up
};

// The group's user and system time (jiffies) and run time (ns), kept up to
// date by the CPU-time accounting while running is set.
struct group_cputimer {
  u32 utime;
  u32 stime;
  u64 sum_exec_runtime;
  int running;
  spinlock lock;
};

}  // namespace zelvo
