// What the files of the CPU-time clocks share.
#pragma once

#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/signal_struct.h>

namespace zelvo {

// The caller's own run-time clocks.
inline constexpr s32 CPU_PROCESS_SCHED = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
inline constexpr s32 CPU_THREAD_SCHED = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);

int posix_cpu_timer_set(k_itimer* timer, int flags, itimerspec* new_setting, itimerspec* old_setting);
int posix_cpu_nsleep(s32 which_clock, int flags, timespec* rqtp, u32 rmtp);
long posix_cpu_nsleep_restart(restart_block* restart);

namespace cpu_timer {

// Nanoseconds of one jiffy of CPU time.
extern u32 onecputick;

// Samples: jiffies for PROF and VIRT (32-bit), nanoseconds for SCHED.
u64 sample_mask(int kind, u64 v);
void sample_to_timespec(s32 which_clock, u64 sample, timespec* tp);
u64 timespec_to_sample(s32 which_clock, const timespec& tp);
u64 cpu_clock_sample(int kind, task_struct* p);
u64 cpu_timer_sample_group(int kind, task_struct* p);
void cpu_timer_fire(k_itimer* timer);

}  // namespace cpu_timer

}  // namespace zelvo
