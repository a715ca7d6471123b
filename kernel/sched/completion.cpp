// Completions.
#include <zelvo/completion.h>
#include <zelvo/errno.h>

#include <asm/irqflags.h>

namespace zelvo {

namespace {

// Sleeps in state until done is non-zero, the timeout runs out or a signal
// that ends such a sleep is pending. Returns the time left (at least 1) on
// success, 0 on time-out, -ERESTARTSYS on a signal.
long wait_for_common(completion* x, long timeout, long state, s32 (*sleep)(s32)) {
  _raw_spin_lock_irq(&x->wait.lock);
  if (!x->done) {
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    wait.flags |= WQ_EXCLUSIVE;
    list_add_tail(&wait.task_list, &x->wait.task_list);
    do {
      if (signal_pending_state(state, get_current())) {
        timeout = -ERESTARTSYS;
        break;
      }
      __set_current_state(state);
      spin_unlock_irq(&x->wait.lock);
      timeout = sleep(static_cast<s32>(timeout));
      _raw_spin_lock_irq(&x->wait.lock);
    } while (!x->done && timeout);
    list_del(&wait.task_list);
    if (!x->done) {
      spin_unlock_irq(&x->wait.lock);
      return timeout;
    }
  }
  x->done--;
  spin_unlock_irq(&x->wait.lock);
  return timeout ? timeout : 1;
}

long wait_normal(completion* x, long timeout, long state) { return wait_for_common(x, timeout, state, schedule_timeout); }
long wait_io(completion* x, long timeout) {
  return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE, io_schedule_timeout);
}

}  // namespace

void complete(completion* x) {
  spin_irqsave_guard guard(&x->wait.lock);
  x->done++;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
}

void complete_all(completion* x) {
  spin_irqsave_guard guard(&x->wait.lock);
  x->done += 0x7fffffffu;
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
}

void wait_for_completion(completion* x) { wait_normal(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_normal(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

int wait_for_completion_interruptible(completion* x) {
  long t = wait_normal(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout) {
  return wait_normal(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion* x) {
  long t = wait_normal(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
  return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

long wait_for_completion_killable_timeout(completion* x, unsigned long timeout) {
  return wait_normal(x, static_cast<long>(timeout), TASK_KILLABLE);
}

void wait_for_completion_io(completion* x) { wait_io(x, MAX_SCHEDULE_TIMEOUT); }

unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_io(x, static_cast<long>(timeout)));
}

bool try_wait_for_completion(completion* x) {
  spin_irqsave_guard guard(&x->wait.lock);
  if (!x->done) return false;
  x->done--;
  return true;
}

bool completion_done(completion* x) {
  spin_irqsave_guard guard(&x->wait.lock);
  return x->done != 0;
}

}  // namespace zelvo
