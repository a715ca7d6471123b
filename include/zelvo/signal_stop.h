// Job control and trace stops: the per-task job-control requests, the
// group-stop protocol, the stop for a tracer, and the reports to parents.
#pragma once

#include <zelvo/signal.h>

namespace zelvo {

// The tracing word's seized flag (attached with the seize request).
inline constexpr u32 PT_F_SEIZED = 0x10000;
// The trace event of a group stop, in a stop's si_code above SIGTRAP.
inline constexpr int PTRACE_EVENT_STOP = 128;

inline bool task_is_stopped(const task_struct* t) { return t->state & __TASK_STOPPED; }
inline constexpr long TASK_STOPPED = TASK_WAKEKILL | __TASK_STOPPED;
inline constexpr long TASK_TRACED = TASK_WAKEKILL | __TASK_TRACED;

// Requests bits of mask (request bits, JOB_STOP_CONSUME, a signal number,
// JOB_TRAPPING with a request); false, changing nothing, when the task
// dies anyway. The sighand lock is held.
bool task_set_jobctl_pending(task_struct* task, u32 mask);
void task_clear_jobctl_pending(task_struct* task, u32 mask);
void task_clear_jobctl_trapping(task_struct* task);
// Counts the task into the group stop; true when it completed the stop.
bool task_participate_group_stop(task_struct* task);

// With the sighand lock held: true when the current task stopped (the lock
// was released meanwhile).
bool do_signal_stop(int signr);
// The job-control trap of a traced task; lock held, and held on return.
void do_jobctl_trap();
// Stops the current task for its tracer; lock held, and held on return.
void ptrace_stop(int exit_code, int why, int clear_code, siginfo* info);
void ptrace_do_notify(int signr, int exit_code, int why);
void ptrace_notify(int exit_code);
// Asks a seized tracee to trap for its tracer; lock held.
void ptrace_trap_notify(task_struct* t);

// Whether the caller's process group has no member with a parent in
// another group of the same session; tasklist_lock is held for reading.
bool is_current_pgrp_orphaned();

// Reports a stop, trap or continue (why) to the parent, or to the tracer
// with for_ptracer; tasklist_lock is held.
void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why);

}  // namespace zelvo
