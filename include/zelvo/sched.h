// Tasks.
#pragma once

#include <zelvo/pid.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct cred;
struct nsproxy;

inline constexpr long TASK_RUNNING = 0;
inline constexpr long TASK_INTERRUPTIBLE = 1;
inline constexpr long TASK_UNINTERRUPTIBLE = 2;

// The task record. Only the leading fields are declared so far.
struct task_struct {
  long state;  // first word: 0 running, 2 asleep until woken
  int usage;   // references held on the record

  // Identity: numbers, records and credentials.
  int pid;   // thread id in the initial namespace
  int tgid;  // thread-group (process) id
  task_struct* group_leader;
  pid_link pids[PIDTYPE_MAX];  // records of type PID, PGID and SID
  const struct cred* real_cred;      // objective: seen by others acting on the task
  const struct cred* cred;      // subjective: used when the task acts
  struct nsproxy* nsproxy;
  rcu_head* task_works;  // callbacks to run on the way to user space, newest first
  spinlock alloc_lock;   // the task lock
};

// The task running on this CPU.
task_struct* get_current();

inline void __set_task_state(task_struct* task, long state) { __atomic_store_n(&task->state, state, __ATOMIC_RELAXED); }
// Sets the state before the caller tests its wake-up condition: a waker that
// makes the condition true afterwards is sure to see the new state.
inline void set_task_state(task_struct* task, long state) {
  __set_task_state(task, state);
  smp_mb();
}
inline long task_state(const task_struct* task) { return __atomic_load_n(&task->state, __ATOMIC_RELAXED); }

// Gives up the CPU; a task that marked itself asleep stays off it until
// another task wakes it.
void schedule();
// Makes a sleeping task runnable; 1 if it was asleep, else 0.
int wake_up_process(task_struct* task);

inline void get_task_struct(task_struct* task) { __atomic_fetch_add(&task->usage, 1, __ATOMIC_RELAXED); }
// Task records are not freed yet: dropping the last reference only counts.
inline void put_task_struct(task_struct* task) { __atomic_fetch_sub(&task->usage, 1, __ATOMIC_RELEASE); }

inline void set_current_state(long state) { set_task_state(get_current(), state); }
inline void __set_current_state(long state) { __set_task_state(get_current(), state); }

// No time-out: schedule_timeout sleeps until woken.
inline constexpr s32 MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
// Sleeps until woken or until timeout jiffies have passed; the caller sets
// its task state first. Returns the jiffies left (0 when the time ran out).
s32 schedule_timeout(s32 timeout);

// Called on every tick of a CPU, from the timer interrupt.
void scheduler_tick();

// Start-up: prepares the run queues and the boot CPU's idle task.
void sched_init();

}  // namespace zelvo
