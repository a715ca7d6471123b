// Task work: callbacks that a task runs on its way back to user space, or
// at exit.
#pragma once

#include <zelvo/rcupdate.h>

namespace zelvo {

struct task_struct;

// The record carries the callback: init_task_work(work, func) before adding.
inline void init_task_work(rcu_head* work, void (*func)(rcu_head*)) { work->func = func; }

// Queues work for the task; -ESRCH once the task has run its final task
// work. With notify the task is told to look at its list.
int task_work_add(task_struct* task, rcu_head* work, bool notify);
// Removes the most recently added pending record with that callback and
// returns it, or null.
rcu_head* task_work_cancel(task_struct* task, void (*func)(rcu_head*));
// Runs the current task's work in the order it was added, including work
// added meanwhile.
void task_work_run();
// The exiting task's last run: afterwards additions fail with -ESRCH.
void exit_task_work(task_struct* task);

}  // namespace zelvo
