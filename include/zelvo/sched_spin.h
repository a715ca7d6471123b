// What a lock that spins on its owner before sleeping asks of the scheduler.
#pragma once

#include <zelvo/sched.h>
#include <asm/thread_info.h>

namespace zelvo {

struct mutex;

// Whether the running task has been asked to give up its CPU (bit 2 of its
// thread information's flags).
inline bool need_resched() { return __atomic_load_n(&current_thread_info()->flags, __ATOMIC_RELAXED) & (1ul << 2); }

// Whether a task runs in a real-time class. The task record carries no
// priority yet, so every task is an ordinary one.
inline bool rt_task(const task_struct*) { return false; }

// Spins while owner still holds the lock and runs on a CPU, stopping early
// when this task should reschedule. True when the owner let go of the lock
// (so it is worth trying to take it), false otherwise.
bool mutex_spin_on_owner(mutex* lock, task_struct* owner);

}  // namespace zelvo
