// Real-time mutexes: the fast paths, blocking with priority inheritance,
// the chain walk that carries a boost along blocked owners, and the slow
// lock, try-lock and unlock.
#include "rtmutex_common.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

int max_lock_depth = 1024;

namespace {

uintptr_t task_word(task_struct* t) { return reinterpret_cast<uintptr_t>(t); }

bool owner_cmpxchg(rt_mutex* lock, uintptr_t old, uintptr_t nw) {
  return __atomic_compare_exchange_n(&lock->owner, &old, nw, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Sets the has-waiters bit so that no fast-path unlock succeeds meanwhile.
void mark_rt_mutex_waiters(rt_mutex* lock) { __atomic_fetch_or(&lock->owner, RT_HAS_WAITERS, __ATOMIC_ACQ_REL); }

bool task_has_pi_waiters(task_struct* p) { return !plist_head_empty(&p->pi_waiters); }
rt_mutex_waiter* task_top_pi_waiter(task_struct* p) {
  return list_entry(plist_first(&p->pi_waiters), rt_mutex_waiter, pi_node);
}
bool plist_node_queued(const plist_node* node) { return !list_empty(&node->node_list); }

// The caller holds the task's pi_lock.
void __rt_mutex_adjust_prio(task_struct* task) {
  int prio = rt_mutex_getprio(task);
  if (task->prio != prio) rt_mutex_setprio(task, prio);
}

void rt_mutex_adjust_prio(task_struct* task) {
  u32 flags = spin_lock_irqsave(&task->pi_lock);
  __rt_mutex_adjust_prio(task);
  spin_unlock_irqrestore(&task->pi_lock, flags);
}

// Replaces the owner's entry for this lock in its pi_waiters by the lock's
// current top waiter (none when old_top is not listed) and readjusts it.
void requeue_owner_pi_waiter(task_struct* owner, rt_mutex_waiter* old_top, rt_mutex_waiter* new_top) {
  plist_del(&old_top->pi_node, &owner->pi_waiters);
  if (new_top) {
    plist_del(&new_top->pi_node, &owner->pi_waiters);
    new_top->pi_node.prio = new_top->lock_node.prio;
    plist_add(&new_top->pi_node, &owner->pi_waiters);
  }
  __rt_mutex_adjust_prio(owner);
}

void start_sleeper(hrtimer_sleeper* timeout);

int last_reported_depth;

// The depth limit was reached: reported once per limit value.
int chain_too_long(task_struct* task, task_struct* top_task, int deadlock_detect) {
  if (last_reported_depth != max_lock_depth) {
    last_reported_depth = max_lock_depth;
    printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
           top_task->pid);
  }
  put_task_struct(task);
  return deadlock_detect ? -EDEADLK : 0;
}

// Walks the chain of blocked owners from task (whose reference the caller
// passes in), requeueing each waiter at its task's priority and carrying the
// boost or deboost to the next owner. Holds at most one pi_lock and one
// wait_lock, and revalidates each step since the chain may change between.
int rt_mutex_adjust_prio_chain(task_struct* task, int deadlock_detect, rt_mutex* orig_lock,
                               rt_mutex_waiter* orig_waiter, task_struct* top_task) {
  rt_mutex_waiter* top_waiter = orig_waiter;
  int depth = 0, ret = 0;
  u32 flags;
  rt_mutex_waiter* waiter;
  rt_mutex* lock;
  for (;;) {
    if (++depth > max_lock_depth) return chain_too_long(task, top_task, deadlock_detect);
    for (;;) {
      flags = spin_lock_irqsave(&task->pi_lock);
      waiter = task->pi_blocked_on;
      bool stop = !waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) ||
                  (top_waiter && (!task_has_pi_waiters(task) || top_waiter != task_top_pi_waiter(task))) ||
                  (!deadlock_detect && waiter->lock_node.prio == task->prio);
      if (stop) goto out_unlock_pi;
      lock = waiter->lock;
      if (spin_trylock(&lock->wait_lock)) break;
      spin_unlock_irqrestore(&task->pi_lock, flags);
      checkpoint();
    }
    if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
      spin_unlock(&lock->wait_lock);
      ret = deadlock_detect ? -EDEADLK : 0;
      goto out_unlock_pi;
    }
    top_waiter = rt_mutex_top_waiter(lock);
    plist_del(&waiter->lock_node, &lock->wait_list);
    waiter->lock_node.prio = task->prio;
    plist_add(&waiter->lock_node, &lock->wait_list);
    spin_unlock_irqrestore(&task->pi_lock, flags);

    if (!rt_mutex_owner(lock)) {
      // Nobody to boost: the lock waits for its woken top waiter, which may
      // now be another task.
      if (top_waiter != rt_mutex_top_waiter(lock)) wake_up_process(rt_mutex_top_waiter(lock)->task);
      spin_unlock(&lock->wait_lock);
      goto out_put_task;
    }
    put_task_struct(task);
    task = rt_mutex_owner(lock);
    get_task_struct(task);
    flags = spin_lock_irqsave(&task->pi_lock);
    if (waiter == rt_mutex_top_waiter(lock)) {
      requeue_owner_pi_waiter(task, top_waiter, waiter);  // boost
    } else if (top_waiter == waiter) {
      waiter = rt_mutex_top_waiter(lock);  // deboost
      requeue_owner_pi_waiter(task, top_waiter, waiter);
    }
    spin_unlock_irqrestore(&task->pi_lock, flags);
    top_waiter = rt_mutex_top_waiter(lock);
    spin_unlock(&lock->wait_lock);
    if (!deadlock_detect && waiter != top_waiter) goto out_put_task;
  }

out_unlock_pi:
  spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
  put_task_struct(task);
  return ret;
}

void wakeup_next_waiter(rt_mutex* lock) {
  task_struct* cur = get_current();
  u32 flags = spin_lock_irqsave(&cur->pi_lock);
  rt_mutex_waiter* waiter = rt_mutex_top_waiter(lock);
  plist_del(&waiter->pi_node, &cur->pi_waiters);
  // Unowned with waiters: the woken task stays queued until it takes the
  // lock, and competes by priority with any newcomer.
  __atomic_store_n(&lock->owner, RT_HAS_WAITERS, __ATOMIC_RELEASE);
  spin_unlock_irqrestore(&cur->pi_lock, flags);
  wake_up_process(waiter->task);
}

int rt_mutex_slowlock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, int detect_deadlock) {
  task_struct* cur = get_current();
  rt_mutex_waiter waiter{};
  spin_lock(&lock->wait_lock);
  if (try_to_take_rt_mutex(lock, cur, nullptr)) {
    spin_unlock(&lock->wait_lock);
    return 0;
  }
  set_current_state(state);
  if (timeout) {
    start_sleeper(timeout);
  }
  int ret = task_blocks_on_rt_mutex(lock, &waiter, cur, detect_deadlock);
  if (!ret) ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
  set_current_state(TASK_RUNNING);
  if (ret) remove_waiter(lock, &waiter);
  fixup_rt_mutex_waiters(lock);
  spin_unlock(&lock->wait_lock);
  if (timeout) hrtimer_cancel(&timeout->timer);
  return ret;
}

int rt_mutex_slowtrylock(rt_mutex* lock) {
  int ret = 0;
  spin_lock(&lock->wait_lock);
  if (rt_mutex_owner(lock) != get_current()) {
    ret = try_to_take_rt_mutex(lock, get_current(), nullptr);
    fixup_rt_mutex_waiters(lock);
  }
  spin_unlock(&lock->wait_lock);
  return ret;
}

void rt_mutex_slowunlock(rt_mutex* lock) {
  spin_lock(&lock->wait_lock);
  if (!rt_mutex_has_waiters(lock)) {
    __atomic_store_n(&lock->owner, 0, __ATOMIC_RELEASE);
    spin_unlock(&lock->wait_lock);
    return;
  }
  wakeup_next_waiter(lock);
  spin_unlock(&lock->wait_lock);
  rt_mutex_adjust_prio(get_current());  // drop the boost this lock gave
}

// Starts a sleeper set up by the caller at its soft expiry with its slack;
// one that expired already no longer names its task.
void start_sleeper(hrtimer_sleeper* timeout) {
  hrtimer* timer = &timeout->timer;
  ktime_t soft = hrtimer_get_softexpires(timer);
  s64 slack = ktime_to_ns(ktime_sub(hrtimer_get_expires(timer), soft));
  hrtimer_start_range_ns(timer, soft, static_cast<u32>(slack), HRTIMER_MODE_ABS);
  if (!hrtimer_active(timer)) timeout->task = nullptr;
}

bool fast_lock(rt_mutex* lock) { return owner_cmpxchg(lock, 0, task_word(get_current())); }

}  // namespace

// ---- Building blocks (wait_lock held) ---------------------------------------------------

void rt_mutex_set_owner(rt_mutex* lock, task_struct* owner) {
  uintptr_t word = task_word(owner) | (rt_mutex_has_waiters(lock) ? RT_HAS_WAITERS : 0);
  __atomic_store_n(&lock->owner, word, __ATOMIC_RELEASE);
}

void fixup_rt_mutex_waiters(rt_mutex* lock) {
  if (!rt_mutex_has_waiters(lock)) __atomic_fetch_and(&lock->owner, ~RT_HAS_WAITERS, __ATOMIC_ACQ_REL);
}

int try_to_take_rt_mutex(rt_mutex* lock, task_struct* task, rt_mutex_waiter* waiter) {
  mark_rt_mutex_waiters(lock);
  if (rt_mutex_owner(lock)) return 0;
  if (rt_mutex_has_waiters(lock) && task->prio >= rt_mutex_top_waiter(lock)->lock_node.prio) {
    if (!waiter || waiter != rt_mutex_top_waiter(lock)) return 0;
  }
  if (waiter || rt_mutex_has_waiters(lock)) {
    u32 flags = spin_lock_irqsave(&task->pi_lock);
    if (waiter) {
      plist_del(&waiter->lock_node, &lock->wait_list);
      task->pi_blocked_on = nullptr;
    }
    if (rt_mutex_has_waiters(lock)) {
      rt_mutex_waiter* top = rt_mutex_top_waiter(lock);
      top->pi_node.prio = top->lock_node.prio;
      plist_add(&top->pi_node, &task->pi_waiters);
    }
    spin_unlock_irqrestore(&task->pi_lock, flags);
  }
  rt_mutex_set_owner(lock, task);
  return 1;
}

int task_blocks_on_rt_mutex(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, int detect_deadlock) {
  task_struct* owner = rt_mutex_owner(lock);
  rt_mutex_waiter* top_waiter = waiter;
  u32 flags = spin_lock_irqsave(&task->pi_lock);
  __rt_mutex_adjust_prio(task);
  waiter->task = task;
  waiter->lock = lock;
  plist_node_init(&waiter->lock_node, task->prio);
  plist_node_init(&waiter->pi_node, task->prio);
  if (rt_mutex_has_waiters(lock)) top_waiter = rt_mutex_top_waiter(lock);
  plist_add(&waiter->lock_node, &lock->wait_list);
  task->pi_blocked_on = waiter;
  spin_unlock_irqrestore(&task->pi_lock, flags);
  if (!owner) return 0;

  bool chain_walk = false;
  if (waiter == rt_mutex_top_waiter(lock)) {
    flags = spin_lock_irqsave(&owner->pi_lock);
    plist_del(&top_waiter->pi_node, &owner->pi_waiters);
    plist_add(&waiter->pi_node, &owner->pi_waiters);
    __rt_mutex_adjust_prio(owner);
    chain_walk = owner->pi_blocked_on != nullptr;
    spin_unlock_irqrestore(&owner->pi_lock, flags);
  } else {
    chain_walk = detect_deadlock;
  }
  if (!chain_walk) return 0;
  get_task_struct(owner);
  spin_unlock(&lock->wait_lock);
  int res = rt_mutex_adjust_prio_chain(owner, detect_deadlock, lock, waiter, task);
  spin_lock(&lock->wait_lock);
  return res;
}

// Takes a waiter that gave up off the lock, undoing the boost it caused.
// The waiter's own task is the one changed (the current task, or the task
// a proxy waiter was queued for).
void remove_waiter(rt_mutex* lock, rt_mutex_waiter* waiter) {
  task_struct* task = waiter->task;
  bool first = waiter == rt_mutex_top_waiter(lock);
  task_struct* owner = rt_mutex_owner(lock);
  u32 flags = spin_lock_irqsave(&task->pi_lock);
  plist_del(&waiter->lock_node, &lock->wait_list);
  task->pi_blocked_on = nullptr;
  spin_unlock_irqrestore(&task->pi_lock, flags);
  if (!owner) return;

  bool chain_walk = false;
  if (first) {
    flags = spin_lock_irqsave(&owner->pi_lock);
    plist_del(&waiter->pi_node, &owner->pi_waiters);
    if (rt_mutex_has_waiters(lock)) {
      rt_mutex_waiter* next = rt_mutex_top_waiter(lock);
      plist_add(&next->pi_node, &owner->pi_waiters);
    }
    __rt_mutex_adjust_prio(owner);
    chain_walk = owner->pi_blocked_on != nullptr;
    spin_unlock_irqrestore(&owner->pi_lock, flags);
  }
  WARN_ON(plist_node_queued(&waiter->pi_node));
  if (!chain_walk) return;
  get_task_struct(owner);
  spin_unlock(&lock->wait_lock);
  rt_mutex_adjust_prio_chain(owner, 0, lock, nullptr, task);
  spin_lock(&lock->wait_lock);
}

int __rt_mutex_slowlock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter) {
  task_struct* cur = get_current();
  for (;;) {
    if (try_to_take_rt_mutex(lock, cur, waiter)) return 0;
    if (state == TASK_INTERRUPTIBLE) {
      if (timeout && !timeout->task) return -ETIMEDOUT;
      if (signal_pending(cur)) return -EINTR;
    }
    spin_unlock(&lock->wait_lock);
    schedule();
    spin_lock(&lock->wait_lock);
    set_current_state(state);
  }
}

// ---- Interface ---------------------------------------------------------------------------

int rt_mutex_getprio(task_struct* task) {
  if (!task_has_pi_waiters(task)) return task->normal_prio;
  int top = task_top_pi_waiter(task)->pi_node.prio;
  return top < task->normal_prio ? top : task->normal_prio;
}

void rt_mutex_adjust_pi(task_struct* task) {
  u32 flags = spin_lock_irqsave(&task->pi_lock);
  rt_mutex_waiter* waiter = task->pi_blocked_on;
  if (!waiter || waiter->lock_node.prio == task->prio) {
    spin_unlock_irqrestore(&task->pi_lock, flags);
    return;
  }
  spin_unlock_irqrestore(&task->pi_lock, flags);
  get_task_struct(task);
  rt_mutex_adjust_prio_chain(task, 0, nullptr, nullptr, task);
}

void __rt_mutex_init(rt_mutex* lock, const char*) {
  lock->owner = 0;
  spin_lock_init(&lock->wait_lock);
  plist_head_init(&lock->wait_list);
}

void rt_mutex_destroy(rt_mutex* lock) { WARN_ON(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != 0); }

void rt_mutex_lock(rt_mutex* lock) {
  if (!fast_lock(lock)) rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, 0);
}

int rt_mutex_lock_interruptible(rt_mutex* lock, int detect_deadlock) {
  if (!detect_deadlock && fast_lock(lock)) return 0;
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, detect_deadlock);
}

int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout, int detect_deadlock) {
  if (!detect_deadlock && fast_lock(lock)) return 0;
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, detect_deadlock);
}

int rt_mutex_trylock(rt_mutex* lock) {
  if (fast_lock(lock)) return 1;
  return rt_mutex_slowtrylock(lock);
}

void rt_mutex_unlock(rt_mutex* lock) {
  if (owner_cmpxchg(lock, task_word(get_current()), 0)) return;
  rt_mutex_slowunlock(lock);
}

}  // namespace zelvo
