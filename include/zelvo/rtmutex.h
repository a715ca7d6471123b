// Real-time mutexes: sleeping locks with priority inheritance. While a task
// waits, the owner runs at least at the waiter's priority, and the boost is
// carried along a chain of owners that are themselves blocked. Waiters are
// served by priority, first come first among equals.
//
// The owner word is the owning task's address with bit 0 (RT_HAS_WAITERS)
// set while waiters exist; 0 is free, 1 unowned with waiters (after an
// unlock handed the lock to a woken waiter that has not taken it yet).
#pragma once

#include <zelvo/plist.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct hrtimer_sleeper;

inline constexpr uintptr_t RT_HAS_WAITERS = 1;

struct rt_mutex {
  spinlock wait_lock;   // guards wait_list and the slow paths' owner changes
  plist_head wait_list;  // the waiters' lock_node, most important first
  uintptr_t owner;      // task address | RT_HAS_WAITERS
};

// A blocked task's record, on its stack (or a futex waiter's stack, queued
// for it by another task).
struct rt_mutex_waiter {
  plist_node lock_node;  // in the lock's wait_list
  plist_node pi_node;    // in the owner's pi_waiters while this is the top waiter
  task_struct* task;
  rt_mutex* lock;
};

// The chain walk follows at most this many locks (sysctl "max_lock_depth").
extern int max_lock_depth;

inline task_struct* rt_mutex_owner(const rt_mutex* lock) {
  return reinterpret_cast<task_struct*>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~RT_HAS_WAITERS);
}
inline bool rt_mutex_is_locked(const rt_mutex* lock) { return rt_mutex_owner(lock) != nullptr; }
inline bool rt_mutex_has_waiters(const rt_mutex* lock) { return !plist_head_empty(&lock->wait_list); }

void __rt_mutex_init(rt_mutex* lock, const char* name);
inline void rt_mutex_init(rt_mutex* lock) { __rt_mutex_init(lock, nullptr); }
void rt_mutex_destroy(rt_mutex* lock);

void rt_mutex_lock(rt_mutex* lock);
int rt_mutex_lock_interruptible(rt_mutex* lock, int detect_deadlock);
int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout, int detect_deadlock);
int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);

// The priority the task should run at given the locks it owns; the caller
// holds its pi_lock.
int rt_mutex_getprio(task_struct* task);
// Readjusts the chain a task is blocked in after its priority changed.
void rt_mutex_adjust_pi(task_struct* task);

// Locking on behalf of another task (priority-inheriting futexes).
void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct* proxy_owner);
int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, int detect_deadlock);
int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter, int detect_deadlock);
task_struct* rt_mutex_next_owner(rt_mutex* lock);

}  // namespace zelvo
