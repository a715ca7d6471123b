// Timers of the hrtimer clocks (real time, monotonic, boot time): arming,
// reading and cancelling, the expiry that sends the signal, and the
// re-arming of a periodic timer with its overrun count.
#include <zelvo/errno.h>
#include <zelvo/posix-timers.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

bool notify_none(const k_itimer* timr) { return (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE; }

ktime_t timer_clock_now(const hrtimer* timer) { return timer->base->get_time(); }

void start_at_expiry(hrtimer* timer, hrtimer_mode mode) {
  ktime_t soft = hrtimer_get_softexpires(timer);
  ktime_t delta = ktime_sub(hrtimer_get_expires(timer), soft);
  hrtimer_start_range_ns(timer, soft, static_cast<u32>(ktime_to_ns(delta)), mode);
}

// The hrtimer function: one signal per expiry. A periodic timer waits for
// that signal's delivery to be re-armed, unless the signal was ignored.
hrtimer_restart posix_timer_fn(hrtimer* timer) {
  auto* timr = reinterpret_cast<k_itimer*>(reinterpret_cast<char*>(timer) - offsetof(k_itimer, it.real.timer));
  u32 flags = spin_lock_irqsave(&timr->it_lock);
  hrtimer_restart ret = HRTIMER_NORESTART;
  ktime_t interval = timr->it.real.interval;
  int si_private = 0;
  if (!ktime_is_zero(interval)) si_private = ++timr->it_requeue_pending;
  if (posix_timer_event(timr, si_private) && !ktime_is_zero(interval)) {
    // Nobody will take the signal: re-arm now, but no sooner than a tick
    // ahead, so that a short interval cannot keep this CPU in its
    // interrupt handler.
    ktime_t now = timer_clock_now(timer);
    if (ktime_before(interval, ktime_set(0, NSEC_PER_MSEC))) now = ktime_add(now, ktime_set(0, NSEC_PER_MSEC));
    timr->it_overrun += static_cast<s32>(hrtimer_forward(timer, now, interval));
    ret = HRTIMER_RESTART;
    ++timr->it_requeue_pending;
  }
  spin_unlock_irqrestore(&timr->it_lock, flags);
  return ret;
}

}  // namespace

// At the delivery of a periodic timer's signal (timer locked).
void schedule_next_timer(k_itimer* timr) {
  hrtimer* timer = &timr->it.real.timer;
  if (ktime_is_zero(timr->it.real.interval)) return;
  timr->it_overrun += static_cast<s32>(hrtimer_forward(timer, timer_clock_now(timer), timr->it.real.interval));
  timr->it_overrun_last = timr->it_overrun;
  timr->it_overrun = -1;
  ++timr->it_requeue_pending;
  start_at_expiry(timer, HRTIMER_MODE_ABS);
}

int common_timer_create(k_itimer* new_timer) {
  hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
  return 0;
}

void common_timer_get(k_itimer* timr, itimerspec* cur_setting) {
  hrtimer* timer = &timr->it.real.timer;
  ktime_t iv = timr->it.real.interval;
  memset(cur_setting, 0, sizeof *cur_setting);
  if (!ktime_is_zero(iv)) cur_setting->it_interval = ktime_to_timespec(iv);
  else if (!hrtimer_active(timer) && !notify_none(timr)) return;

  ktime_t now = timer_clock_now(timer);
  // A periodic timer whose signal is still queued (or that never signals)
  // is not re-armed yet: count the periods that passed meanwhile.
  if (!ktime_is_zero(iv) && ((timr->it_requeue_pending & REQUEUE_PENDING) || notify_none(timr)))
    timr->it_overrun += static_cast<s32>(hrtimer_forward(timer, now, iv));

  ktime_t remaining = ktime_sub(hrtimer_get_expires(timer), now);
  if (ktime_tv64(remaining) <= 0) {
    // Due but its signal not yet handled: report it as about to expire.
    if (!notify_none(timr)) cur_setting->it_value.tv_nsec = 1;
  } else {
    cur_setting->it_value = ktime_to_timespec(remaining);
  }
}

int common_timer_set(k_itimer* timr, int flags, itimerspec* new_setting, itimerspec* old_setting) {
  hrtimer* timer = &timr->it.real.timer;
  if (old_setting) common_timer_get(timr, old_setting);
  timr->it.real.interval = ktime_zero();
  if (hrtimer_try_to_cancel(timer) < 0) return TIMER_RETRY;
  // A signal still queued for the old setting must not re-arm the timer.
  timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
  timr->it_overrun_last = 0;
  if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) return 0;

  hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  hrtimer_init(timer, timr->it_clock, mode);
  timer->function = posix_timer_fn;
  hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
  timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);

  if (notify_none(timr)) {
    // Never started: only read back. A relative value becomes absolute.
    if (mode == HRTIMER_MODE_REL) {
      ktime_t now = timer_clock_now(timer);
      timer->node.expires = ktime_add_safe(timer->node.expires, now);
      timer->_softexpires = ktime_add_safe(timer->_softexpires, now);
    }
    return 0;
  }
  start_at_expiry(timer, mode);
  return 0;
}

int common_timer_del(k_itimer* timr) {
  timr->it.real.interval = ktime_zero();
  if (hrtimer_try_to_cancel(&timr->it.real.timer) < 0) return TIMER_RETRY;
  return 0;
}

}  // namespace zelvo
