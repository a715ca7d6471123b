// Sleeping for a number of jiffies on a timer of the wheel, and the
// millisecond and microsecond sleeps built on it and on hrtimers.
#include <zelvo/bug.h>
#include <zelvo/clockchips.h>
#include <zelvo/delay.h>
#include <zelvo/hrtimer.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/tick.h>
#include <zelvo/timer.h>

namespace zelvo {

namespace {


void process_timeout(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }

}  // namespace

s32 schedule_timeout(s32 timeout) {
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(static_cast<u32>(timeout)));
    warn_slowpath_null(__FILE__, __LINE__);  // the stack dump
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  u32 expire = static_cast<u32>(timeout) + jiffies;
  timer_list timer;
  setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(get_current()));
  mod_timer_pinned(&timer, expire);
  schedule();
  del_timer_sync(&timer);
  s32 left = static_cast<s32>(expire - jiffies);
  return left < 0 ? 0 : left;
}

s32 schedule_timeout_interruptible(s32 timeout) {
  __set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}

s32 schedule_timeout_killable(s32 timeout) {
  __set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}

s32 schedule_timeout_uninterruptible(s32 timeout) {
  __set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}

void msleep(u32 msecs) {
  s32 timeout = static_cast<s32>(msecs_to_jiffies(msecs) + 1);
  while (timeout) timeout = schedule_timeout_uninterruptible(timeout);
}

// Ends early when a signal is pending; returns the milliseconds left.
u32 msleep_interruptible(u32 msecs) {
  s32 timeout = static_cast<s32>(msecs_to_jiffies(msecs) + 1);
  while (timeout && !signal_pending(get_current())) timeout = schedule_timeout_interruptible(timeout);
  return jiffies_to_msecs(static_cast<u32>(timeout));
}

// Before this CPU's tick runs, no timer could end the sleep: it is waited
// out in the calibrated delay loop, which passes the board's check points.
void usleep_range(unsigned long min_us, unsigned long max_us) {
  if (!tick_get_device(smp_processor_id())->evtdev) {
    udelay(static_cast<u32>(min_us));
    return;
  }
  ktime_t kmin = ktime_set(0, static_cast<s32>(min_us * NSEC_PER_USEC));
  u32 delta = static_cast<u32>((max_us - min_us) * NSEC_PER_USEC);
  __set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_hrtimeout_range(&kmin, delta, HRTIMER_MODE_REL);
}

}  // namespace zelvo
