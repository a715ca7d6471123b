// nanosleep on an hrtimer clock: the sleep, the remaining time written
// back when a signal ends it, and the restart of an interrupted relative
// sleep at its original expiry.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/time_calls.h>

namespace zelvo {

namespace {

// 1 when the remaining time was written, 0 when none was left, or -EFAULT.
int update_rmtp(const hrtimer* timer, u32 rmtp) {
  ktime_t rem = ktime_sub(hrtimer_get_expires(timer), timer->base->get_time());
  if (ktime_tv64(rem) <= 0) return 0;
  timespec rmt = ktime_to_timespec(rem);
  if (copy_to_user(rmtp, &rmt, sizeof rmt)) return -EFAULT;
  return 1;
}

}  // namespace

long hrtimer_nanosleep_restart(restart_block* restart) {
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
  hrtimer_set_expires(&t.timer, ktime_from_tv64(restart->nanosleep.expires));
  if (do_nanosleep(&t, HRTIMER_MODE_ABS)) return 0;
  u32 rmtp = restart->nanosleep.rmtp;
  if (rmtp) {
    int ret = update_rmtp(&t.timer, rmtp);
    if (ret <= 0) return ret;
  }
  return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep(timespec* rqtp, u32 rmtp, hrtimer_mode mode, s32 clockid) {
  task_struct* cur = get_current();
  u32 slack = rt_task(cur) ? 0 : static_cast<u32>(cur->timer_slack_ns);
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clockid, mode);
  hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp), slack);
  if (do_nanosleep(&t, mode)) return 0;
  // An absolute sleep is simply made again with the same arguments.
  if (mode == HRTIMER_MODE_ABS) return -ERESTARTNOHAND;
  if (rmtp) {
    int ret = update_rmtp(&t.timer, rmtp);
    if (ret <= 0) return ret;
  }
  restart_block* restart = &current_thread_info()->restart_block;
  restart->fn = hrtimer_nanosleep_restart;
  restart->nanosleep.clockid = t.timer.base->clockid;
  restart->nanosleep.rmtp = rmtp;
  restart->nanosleep.expires = static_cast<u64>(ktime_tv64(hrtimer_get_expires(&t.timer)));
  return -ERESTART_RESTARTBLOCK;
}

s32 sys_nanosleep(u32 rqtp, u32 rmtp) {
  timespec tu;
  if (copy_from_user(&tu, rqtp, sizeof tu)) return -EFAULT;
  if (!timespec_valid(tu)) return -EINVAL;
  return static_cast<s32>(hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC));
}

}  // namespace zelvo
