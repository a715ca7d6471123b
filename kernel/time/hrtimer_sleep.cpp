// Sleeping on a high-resolution timer: the sleeper that wakes its task, the
// time-out sleeps of poll and usleep_range, and the loop of nanosleep.
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/list.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

hrtimer_restart hrtimer_wakeup(hrtimer* timer) {
  hrtimer_sleeper* t = container_of(timer, hrtimer_sleeper, timer);
  task_struct* task = t->task;
  t->task = nullptr;
  if (task) wake_up_process(task);
  return HRTIMER_NORESTART;
}

void hrtimer_start_expires(hrtimer* timer, hrtimer_mode mode) {
  ktime_t soft = hrtimer_get_softexpires(timer);
  ktime_t delta = ktime_sub(hrtimer_get_expires(timer), soft);
  hrtimer_start_range_ns(timer, soft, static_cast<u32>(ktime_to_ns(delta)), mode);
}

}  // namespace

void hrtimer_init_sleeper(hrtimer_sleeper* sl, task_struct* task) {
  sl->timer.function = hrtimer_wakeup;
  sl->task = task;
}

int schedule_hrtimeout_range_clock(ktime_t* expires, u32 delta, hrtimer_mode mode, int clock) {
  if (expires && ktime_is_zero(*expires)) {
    __set_current_state(TASK_RUNNING);
    return 0;
  }
  if (!expires) {
    schedule();
    __set_current_state(TASK_RUNNING);
    return -EINTR;
  }
  hrtimer_sleeper t;
  hrtimer_init(&t.timer, clock, mode);
  hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
  hrtimer_init_sleeper(&t, get_current());
  hrtimer_start_expires(&t.timer, mode);
  if (!hrtimer_active(&t.timer)) t.task = nullptr;
  if (t.task) schedule();
  hrtimer_cancel(&t.timer);
  __set_current_state(TASK_RUNNING);
  return t.task ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t* expires, u32 delta, hrtimer_mode mode) {
  return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t* expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }

// Ends when the timer cleared the task field or a signal is pending.
bool do_nanosleep(hrtimer_sleeper* t, hrtimer_mode mode) {
  hrtimer_init_sleeper(t, get_current());
  do {
    set_current_state(TASK_INTERRUPTIBLE);
    hrtimer_start_expires(&t->timer, mode);
    if (!hrtimer_active(&t->timer)) t->task = nullptr;
    if (t->task) schedule();
    hrtimer_cancel(&t->timer);
    mode = HRTIMER_MODE_ABS;
  } while (t->task && !signal_pending(get_current()));
  __set_current_state(TASK_RUNNING);
  return t->task == nullptr;
}

}  // namespace zelvo
