// CPU time accounting: one tick at a time to the running task and to the
// CPU's statistics, and the rescaling of the reported user and system times.
#pragma once

#include <zelvo/sched.h>

namespace zelvo {

enum cpu_usage_stat {
  CPUSTAT_USER,
  CPUSTAT_NICE,
  CPUSTAT_SYSTEM,
  CPUSTAT_SOFTIRQ,
  CPUSTAT_IRQ,
  CPUSTAT_IDLE,
  CPUSTAT_IOWAIT,
  CPUSTAT_STEAL,
  CPUSTAT_GUEST,
  CPUSTAT_GUEST_NICE,
  NR_STATS,
};

// Per-CPU tick counts.
struct kernel_cpustat {
  u64 cpustat[NR_STATS];
};

kernel_cpustat* kcpustat_cpu(int cpu);

// Called by the tick on each CPU with the interrupted task.
void account_process_tick(task_struct* p, int user_tick);
void account_user_time(task_struct* p, cputime_t cputime, cputime_t scaled);
void account_system_time(task_struct* p, u32 hardirq_offset, cputime_t cputime, cputime_t scaled);
void account_idle_time(cputime_t cputime);
void account_steal_time(cputime_t cputime);
void account_steal_ticks(u32 ticks);
void account_idle_ticks(u32 ticks);

// The times reported to user programs: user and system ticks rescaled so
// that their sum is the precise run time, never going backwards.
struct task_cputime {
  cputime_t utime;
  cputime_t stime;
  u64 sum_exec_runtime;  // ns
};
void cputime_adjust(const task_cputime* curr, cputime* prev, cputime_t* ut, cputime_t* st);

// The group's totals: exited threads' plus every live thread's.
void thread_group_cputime(task_struct* tsk, task_cputime* times);
// The task's run time including what its class has not charged yet, and
// that uncharged part alone (0 unless it is running).
u64 task_sched_runtime(task_struct* p);
u64 task_delta_exec(task_struct* p);
// Charges to the group's CPU-time accumulator, while it runs.
void account_group_user_time(task_struct* tsk, cputime_t cputime);
void account_group_system_time(task_struct* tsk, cputime_t cputime);
void account_group_exec_runtime(task_struct* tsk, u64 ns);
void task_cputime_adjusted(task_struct* p, cputime_t* ut, cputime_t* st);

}  // namespace zelvo
