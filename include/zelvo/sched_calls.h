// Changing a task's scheduling policy, real-time priority, nice value and
// CPU affinity, and the scheduling system calls that do it for user
// programs.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct cpumask;
struct ctl_table;

// The user and kernel record of a real-time priority.
struct sched_param {
  s32 sched_priority;  // 1..99 for FIFO and round-robin, 0 otherwise
};
static_assert(sizeof(sched_param) == 4);

// Added to a policy: a child of the task starts with the default policy
// and nice value.
inline constexpr s32 SCHED_RESET_ON_FORK = 0x40000000;

int task_nice(const task_struct* p);
// The priority shown for a task: prio - 100.
int task_prio(const task_struct* p);
// Sets p's nice value; values outside -20..19 are ignored.
void set_user_nice(task_struct* p, int nice);
// Whether p may get nice: within its nice limit, or the caller holds
// CAP_SYS_NICE.
bool can_nice(const task_struct* p, int nice);

// Changes p's policy (a negative one keeps it) and real-time priority:
// with the caller's permission checks, or without them (kernel threads).
// 0 or a negative error.
int sched_setscheduler(task_struct* p, int policy, const sched_param* param);
int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param);

// The CPUs the task with number pid may run on; 0 or a negative error.
int sched_setaffinity(s32 pid, const cpumask* in_mask);
int sched_getaffinity(s32 pid, cpumask* mask);

// Sysctl handlers of "sched_rr_timeslice_ms" and of "sched_rt_period_us"
// and "sched_rt_runtime_us".
int sched_rr_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);
int sched_rt_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);

// System calls (o32 register values).
s32 sys_nice(s32 increment);
s32 sys_sched_setscheduler(s32 pid, s32 policy, u32 param);
s32 sys_sched_setparam(s32 pid, u32 param);
s32 sys_sched_getscheduler(s32 pid);
s32 sys_sched_getparam(s32 pid, u32 param);
s32 sys_sched_yield();
s32 sys_sched_get_priority_max(s32 policy);
s32 sys_sched_get_priority_min(s32 policy);
s32 sys_sched_rr_get_interval(s32 pid, u32 interval);
s32 sys_sched_setaffinity(s32 pid, u32 len, u32 user_mask_ptr);
s32 sys_sched_getaffinity(s32 pid, u32 len, u32 user_mask_ptr);

}  // namespace zelvo
