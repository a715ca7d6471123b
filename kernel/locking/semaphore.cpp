// Counting semaphores. Every step runs under the semaphore's lock with
// interrupts disabled, except the sleep itself. A release with waiters
// hands the semaphore to the oldest one without raising the count, so no
// task arriving meanwhile can take it.
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/semaphore.h>

namespace zelvo {

namespace {

// The waiter list, set up on first use (see semaphore); under the lock.
list_head* wait_queue(semaphore* sem) {
  if (!sem->wait_list.next) INIT_LIST_HEAD(&sem->wait_list);
  return &sem->wait_list;
}

// Entered and left with the lock held and interrupts disabled. state says
// which signals end the wait; timeout is in jiffies.
int down_common(semaphore* sem, long state, s32 timeout) {
  task_struct* task = get_current();
  semaphore_waiter waiter;
  waiter.task = task;
  waiter.handed_over = false;
  list_add_tail(&waiter.list, wait_queue(sem));
  for (;;) {
    int err = 0;
    if (signal_pending_state(state, task)) err = -EINTR;
    else if (timeout <= 0) err = -ETIME;
    if (err) {
      list_del(&waiter.list);
      __set_task_state(task, TASK_RUNNING);
      return err;
    }
    // Set under the lock, which up must take to hand over: the wake-up
    // cannot slip in between the tests above and the sleep.
    __set_task_state(task, state);
    spin_unlock_irq(&sem->lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&sem->lock);
    // up unlinks the record before it sets the flag.
    if (waiter.handed_over) return 0;
  }
}

// The shared shape of the sleeping takers.
int down_or_wait(semaphore* sem, long state, s32 timeout) {
  u32 flags = spin_lock_irqsave(&sem->lock);
  int ret = 0;
  if (sem->count) sem->count--;
  else ret = down_common(sem, state, timeout);
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

}  // namespace

void down(semaphore* sem) { down_or_wait(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_interruptible(semaphore* sem) { return down_or_wait(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_killable(semaphore* sem) { return down_or_wait(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int down_timeout(semaphore* sem, s32 timeout) { return down_or_wait(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore* sem) {
  spin_irqsave_guard guard(&sem->lock);
  if (!sem->count) return 1;
  sem->count--;
  return 0;
}

void up(semaphore* sem) {
  spin_irqsave_guard guard(&sem->lock);
  list_head* queue = wait_queue(sem);
  if (list_empty(queue)) {
    sem->count++;
    return;
  }
  semaphore_waiter* first = list_entry(queue->next, semaphore_waiter, list);
  list_del(&first->list);
  first->handed_over = true;
  // The waiter looks at its record only under the lock held here, so the
  // record outlives this wake-up.
  wake_up_process(first->task);
}

}  // namespace zelvo
