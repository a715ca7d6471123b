// The three interval timers of a process: ITIMER_REAL on an hrtimer of
// the monotonic clock, ITIMER_VIRTUAL and ITIMER_PROF on the process's
// CPU time (checked by the tick), and alarm on top of ITIMER_REAL.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/posix-timers.h>
#include <zelvo/printk.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

bool timeval_valid(const timeval& tv) { return tv.tv_sec >= 0 && static_cast<u32>(tv.tv_usec) < 1000000; }

ktime_t timeval_to_ktime(const timeval& tv) { return ktime_set(tv.tv_sec, tv.tv_usec * NSEC_PER_USEC); }

// What is left of the real timer; 1 us while it is due but still queued.
timeval itimer_get_remtime(const hrtimer* timer) {
  ktime_t rem = hrtimer_get_remaining(timer);
  if (hrtimer_active(timer)) {
    if (ktime_tv64(rem) <= 0) rem = ktime_set(0, NSEC_PER_USEC);
  } else {
    rem = ktime_zero();
  }
  return ktime_to_timeval(rem);
}

void get_cpu_itimer(task_struct* tsk, int clock_id, itimerval* value) {
  cpu_itimer* it = &tsk->signal->it[clock_id];
  spin_lock_irq(&tsk->sighand->siglock);
  u32 cval = it->expires;
  u32 cinterval = it->incr;
  if (cval) {
    task_cputime cputime;
    thread_group_cputimer(tsk, &cputime);
    u32 t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
    cval = cval < t ? 1 : cval - t;  // due: one jiffy
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  jiffies_to_timeval(cval, &value->it_value);
  jiffies_to_timeval(cinterval, &value->it_interval);
}

// Nanoseconds by which rounding tv up to jiffies lengthened it.
u32 get_cpu_itimer_error(const timeval& tv, u32 jiffies) {
  timespec rounded;
  jiffies_to_timespec(jiffies, &rounded);
  s64 error = timespec_to_ns(rounded) - (static_cast<s64>(tv.tv_sec) * NSEC_PER_SEC + tv.tv_usec * s64{NSEC_PER_USEC});
  return error > 0 ? static_cast<u32>(error) : 0;
}

void set_cpu_itimer(task_struct* tsk, int clock_id, const itimerval* value, itimerval* ovalue) {
  cpu_itimer* it = &tsk->signal->it[clock_id];
  u32 nval = timeval_to_jiffies(value->it_value);
  u32 ninterval = timeval_to_jiffies(value->it_interval);
  u32 error = get_cpu_itimer_error(value->it_value, nval);
  u32 incr_error = get_cpu_itimer_error(value->it_interval, ninterval);

  spin_lock_irq(&tsk->sighand->siglock);
  u32 cval = it->expires;
  u32 cinterval = it->incr;
  if (cval || nval) {
    // The jiffy under way is already partly used: count from the next one.
    if (nval > 0) nval += 1;
    set_process_cpu_timer(tsk, clock_id, &nval, &cval);
  }
  it->expires = nval;
  it->incr = ninterval;
  it->error = error;
  it->incr_error = incr_error;
  spin_unlock_irq(&tsk->sighand->siglock);

  if (ovalue) {
    jiffies_to_timeval(cval, &ovalue->it_value);
    jiffies_to_timeval(cinterval, &ovalue->it_interval);
  }
}

}  // namespace

// Expiry of a process's real_timer: SIGALRM to the process. Re-arming for
// an interval happens when the signal is dequeued, not here.
hrtimer_restart it_real_fn(hrtimer* timer) {
  signal_struct* sig = container_of(timer, signal_struct, real_timer);
  kill_pid_info(SIGALRM, SEND_SIG_PRIV_ptr(), sig->leader_pid);
  return HRTIMER_NORESTART;
}

int do_getitimer(int which, itimerval* value) {
  task_struct* tsk = get_current();
  switch (which) {
    case ITIMER_REAL:
      spin_lock_irq(&tsk->sighand->siglock);
      value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
      value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
      spin_unlock_irq(&tsk->sighand->siglock);
      return 0;
    case ITIMER_VIRTUAL:
      get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
      return 0;
    case ITIMER_PROF:
      get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
      return 0;
    default:
      return -EINVAL;
  }
}

int do_setitimer(int which, itimerval* value, itimerval* ovalue) {
  if (!timeval_valid(value->it_value) || !timeval_valid(value->it_interval)) return -EINVAL;
  task_struct* tsk = get_current();
  switch (which) {
    case ITIMER_REAL: {
      hrtimer* timer = &tsk->signal->real_timer;
      for (;;) {
        spin_lock_irq(&tsk->sighand->siglock);
        if (ovalue) {
          ovalue->it_value = itimer_get_remtime(timer);
          ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
        }
        if (hrtimer_try_to_cancel(timer) >= 0) break;
        // Its function runs on the other CPU: let it finish.
        spin_unlock_irq(&tsk->sighand->siglock);
        checkpoint();
      }
      ktime_t expires = timeval_to_ktime(value->it_value);
      if (!ktime_is_zero(expires)) {
        tsk->signal->it_real_incr = timeval_to_ktime(value->it_interval);
        hrtimer_start(timer, expires, HRTIMER_MODE_REL);
      } else {
        tsk->signal->it_real_incr = ktime_zero();
      }
      spin_unlock_irq(&tsk->sighand->siglock);
      return 0;
    }
    case ITIMER_VIRTUAL:
      set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
      return 0;
    case ITIMER_PROF:
      set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
      return 0;
    default:
      return -EINVAL;
  }
}

u32 alarm_setitimer(u32 seconds) {
  if (seconds > 0x7fffffff) seconds = 0x7fffffff;
  itimerval it_new, it_old;
  memset(&it_new, 0, sizeof it_new);
  it_new.it_value.tv_sec = static_cast<s32>(seconds);
  do_setitimer(ITIMER_REAL, &it_new, &it_old);
  // A pending alarm never reports 0; otherwise round to the nearest second.
  if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
    ++it_old.it_value.tv_sec;
  return static_cast<u32>(it_old.it_value.tv_sec);
}

s32 sys_alarm(u32 seconds) { return static_cast<s32>(alarm_setitimer(seconds)); }

s32 sys_getitimer(s32 which, u32 value) {
  itimerval get_buffer;
  int error = do_getitimer(which, &get_buffer);
  if (error) return error;
  if (!value || copy_to_user(value, &get_buffer, sizeof get_buffer)) return -EFAULT;
  return 0;
}

s32 sys_setitimer(s32 which, u32 value, u32 ovalue) {
  itimerval set_buffer, get_buffer;
  if (value) {
    if (copy_from_user(&set_buffer, value, sizeof set_buffer)) return -EFAULT;
  } else {
    memset(&set_buffer, 0, sizeof set_buffer);
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
             get_current()->comm);
    }
  }
  int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
  if (error || !ovalue) return error;
  if (copy_to_user(ovalue, &get_buffer, sizeof get_buffer)) return -EFAULT;
  return 0;
}

}  // namespace zelvo
