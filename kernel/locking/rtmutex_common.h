// The building blocks of the real-time mutex shared by its lock paths and
// its proxy operations: all are called with the lock's wait_lock held.
#pragma once

#include <zelvo/rtmutex.h>

namespace zelvo {

inline rt_mutex_waiter* rt_mutex_top_waiter(rt_mutex* lock) {
  rt_mutex_waiter* w = list_entry(plist_first(&lock->wait_list), rt_mutex_waiter, lock_node);
  if (w->lock != lock) __builtin_trap();  // a waiter record naming another lock
  return w;
}

int try_to_take_rt_mutex(rt_mutex* lock, task_struct* task, rt_mutex_waiter* waiter);
int task_blocks_on_rt_mutex(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, int detect_deadlock);
void remove_waiter(rt_mutex* lock, rt_mutex_waiter* waiter);
int __rt_mutex_slowlock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter);
void fixup_rt_mutex_waiters(rt_mutex* lock);
void rt_mutex_set_owner(rt_mutex* lock, task_struct* owner);

}  // namespace zelvo
