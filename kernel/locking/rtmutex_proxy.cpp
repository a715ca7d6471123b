// Real-time mutex operations on behalf of another task, for the
// priority-inheriting futexes: a lock created as held by a given owner, a
// waiter queued by one task for another, and the wait that task finishes
// once it runs.
#include "rtmutex_common.h"

#include <zelvo/sched.h>

namespace zelvo {

void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* proxy_owner) {
  __rt_mutex_init(lock, nullptr);
  rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct*) { rt_mutex_set_owner(lock, nullptr); }

int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, int detect_deadlock) {
  spin_lock(&lock->wait_lock);
  if (try_to_take_rt_mutex(lock, task, nullptr)) {
    spin_unlock(&lock->wait_lock);
    return 1;
  }
  int ret = task_blocks_on_rt_mutex(lock, waiter, task, detect_deadlock);
  // The owner let go while the chain was walked: the waiter stays queued
  // and takes the lock in its own wait.
  if (ret && !rt_mutex_owner(lock)) ret = 0;
  if (ret) remove_waiter(lock, waiter);
  spin_unlock(&lock->wait_lock);
  return ret;
}

int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter, int) {
  spin_lock(&lock->wait_lock);
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
  set_current_state(TASK_RUNNING);
  if (ret) remove_waiter(lock, waiter);
  fixup_rt_mutex_waiters(lock);
  spin_unlock(&lock->wait_lock);
  return ret;
}

task_struct* rt_mutex_next_owner(rt_mutex* lock) {
  if (!rt_mutex_has_waiters(lock)) return nullptr;
  return rt_mutex_top_waiter(lock)->task;
}

}  // namespace zelvo
