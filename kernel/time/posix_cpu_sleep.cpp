// Sleeping until a CPU-time clock reaches a value: a timer on the
// sleeper's stack wakes it from the tick. A thread cannot sleep on its own
// run-time clock, which would never advance.
#include "posix_cpu_timers.h"

#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int posix_cpu_timer_del_locked_retry(k_itimer* timer);

// 0 when the clock reached the value, -ERESTART_RESTARTBLOCK when a signal
// ended the sleep (rqtp then holds the absolute expiry and it the time left).
int do_cpu_nanosleep(s32 which_clock, int flags, timespec* rqtp, itimerspec* it) {
  k_itimer timer;
  memset(&timer, 0, sizeof timer);
  spin_lock_init(&timer.it_lock);
  timer.it_clock = which_clock;
  timer.it_overrun = -1;
  const k_clock* kc = &clock_posix_cpu;
  int error = kc->timer_create(&timer);
  timer.it_process = get_current();
  if (error) return error;

  memset(it, 0, sizeof *it);
  it->it_value = *rqtp;
  spin_lock_irq(&timer.it_lock);
  error = posix_cpu_timer_set(&timer, flags, it, nullptr);
  if (error) {
    spin_unlock_irq(&timer.it_lock);
    return error;
  }
  while (!signal_pending(get_current())) {
    if (timer.it.cpu.expires == 0) {
      // Fired: the timer is off every list.
      kc->timer_del(&timer);
      spin_unlock_irq(&timer.it_lock);
      return 0;
    }
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&timer.it_lock);
    schedule();
    spin_lock_irq(&timer.it_lock);
  }
  // A signal: note where the sleep would have ended, disarm the timer and
  // fetch what was left.
  cpu_timer::sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
  itimerspec zero_it;
  memset(&zero_it, 0, sizeof zero_it);
  error = posix_cpu_timer_set(&timer, 0, &zero_it, it);
  if (!error) kc->timer_del(&timer);
  spin_unlock_irq(&timer.it_lock);
  // The tick had it for firing: wait until it let go of the timer.
  if (error == TIMER_RETRY) posix_cpu_timer_del_locked_retry(&timer);
  if (!it->it_value.tv_sec && !it->it_value.tv_nsec) return 0;
  return -ERESTART_RESTARTBLOCK;
}

int posix_cpu_timer_del_locked_retry(k_itimer* timer) {
  int error;
  do {
    spin_lock_irq(&timer->it_lock);
    error = clock_posix_cpu.timer_del(timer);
    spin_unlock_irq(&timer->it_lock);
  } while (error == TIMER_RETRY);
  return error;
}

}  // namespace

int posix_cpu_nsleep(s32 which_clock, int flags, timespec* rqtp, u32 rmtp) {
  if (CPUCLOCK_PERTHREAD(which_clock) &&
      (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == get_current()->pid))
    return -EINVAL;
  itimerspec it;
  int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
  if (error != -ERESTART_RESTARTBLOCK) return error;
  if (flags & TIMER_ABSTIME) return -ERESTARTNOHAND;
  if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof it.it_value)) return -EFAULT;
  restart_block* restart = &current_thread_info()->restart_block;
  restart->fn = posix_cpu_nsleep_restart;
  restart->nanosleep.clockid = which_clock;
  restart->nanosleep.rmtp = rmtp;
  restart->nanosleep.expires = static_cast<u64>(timespec_to_ns(*rqtp));
  return error;
}

long posix_cpu_nsleep_restart(restart_block* restart) {
  s32 which_clock = restart->nanosleep.clockid;
  timespec t = ns_to_timespec(static_cast<s64>(restart->nanosleep.expires));
  itimerspec it;
  int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
  if (error == -ERESTART_RESTARTBLOCK) {
    u32 rmtp = restart->nanosleep.rmtp;
    if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof it.it_value)) return -EFAULT;
    restart->nanosleep.expires = static_cast<u64>(timespec_to_ns(t));
  }
  return error;
}

}  // namespace zelvo
