// What a sleeping lock asks of the signal code: whether a signal should cut
// its sleep short.
#pragma once

#include <zelvo/sched.h>

namespace zelvo {

// A sleep that only a fatal signal (SIGKILL) may end.
inline constexpr long TASK_WAKEKILL = 128;
inline constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;

// Whether the task has a signal pending.
int signal_pending(task_struct* task);
// Whether SIGKILL is among the task's own pending signals.
int fatal_signal_pending(task_struct* task);

// Whether a sleep in the given state must end for a pending signal: any
// signal for an interruptible sleep, only SIGKILL for a killable one.
inline int signal_pending_state(long state, task_struct* task) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return 0;
  if (!signal_pending(task)) return 0;
  return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(task);
}

}  // namespace zelvo
