// Alarm timers. Without a real-time-clock device the alarm clocks refuse
// every operation with ENOTSUPP; the in-kernel alarms run as hrtimers on
// the real-time or boot-time clock, each also queued in its base by expiry.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/platform_device.h>
#include <zelvo/posix-timers.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

struct alarm_base {
  spinlock lock;
  timerqueue_head timerqueue;
  ktime_t (*gettime)();
  s32 base_clockid;
};

alarm_base alarm_bases[ALARM_NUMTYPE];

void alarmtimer_enqueue(alarm_base* base, alarm* a) {
  if (a->state & ALARMTIMER_STATE_ENQUEUED) timerqueue_del(&base->timerqueue, &a->node);
  timerqueue_add(&base->timerqueue, &a->node);
  a->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base* base, alarm* a) {
  if (!(a->state & ALARMTIMER_STATE_ENQUEUED)) return;
  timerqueue_del(&base->timerqueue, &a->node);
  a->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

hrtimer_restart alarmtimer_fired(hrtimer* timer) {
  alarm* a = container_of(timer, alarm, timer);
  alarm_base* base = &alarm_bases[a->type];
  u32 flags = spin_lock_irqsave(&base->lock);
  alarmtimer_dequeue(base, a);
  spin_unlock_irqrestore(&base->lock, flags);

  alarmtimer_restart restart = ALARMTIMER_NORESTART;
  if (a->function) restart = a->function(a, base->gettime());

  flags = spin_lock_irqsave(&base->lock);
  hrtimer_restart ret = HRTIMER_NORESTART;
  if (restart != ALARMTIMER_NORESTART) {
    hrtimer_set_expires(&a->timer, a->node.expires);
    alarmtimer_enqueue(base, a);
    ret = HRTIMER_RESTART;
  }
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

// The POSIX side: nothing works without a real-time-clock device.
int alarm_clock_getres(s32, timespec*) { return -ENOTSUPP; }
int alarm_clock_get(s32, timespec*) { return -ENOTSUPP; }
int alarm_timer_create(k_itimer*) { return -ENOTSUPP; }
int alarm_timer_nsleep(s32, int, timespec*, u32) { return -ENOTSUPP; }
int alarm_timer_set(k_itimer*, int, itimerspec*, itimerspec*) { return -ENOTSUPP; }
int alarm_timer_del(k_itimer*) { return -ENOTSUPP; }
void alarm_timer_get(k_itimer* timr, itimerspec* cur_setting) {
  cur_setting->it_interval = ktime_to_timespec(timr->it.alarm.interval);
  cur_setting->it_value = ktime_to_timespec(timr->it.alarm.alarmtimer.node.expires);
}

}  // namespace

rtc_device* alarmtimer_get_rtcdev() { return nullptr; }

void alarm_init(alarm* a, alarmtimer_type type, alarmtimer_restart (*function)(alarm*, ktime_t)) {
  timerqueue_init(&a->node);
  hrtimer_init(&a->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
  a->timer.function = alarmtimer_fired;
  a->function = function;
  a->type = type;
  a->state = 0;
}

int alarm_start(alarm* a, ktime_t start) {
  alarm_base* base = &alarm_bases[a->type];
  u32 flags = spin_lock_irqsave(&base->lock);
  a->node.expires = start;
  alarmtimer_enqueue(base, a);
  int ret = hrtimer_start(&a->timer, a->node.expires, HRTIMER_MODE_ABS);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int alarm_try_to_cancel(alarm* a) {
  alarm_base* base = &alarm_bases[a->type];
  u32 flags = spin_lock_irqsave(&base->lock);
  int ret = hrtimer_try_to_cancel(&a->timer);
  if (ret >= 0) alarmtimer_dequeue(base, a);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

int alarm_cancel(alarm* a) {
  for (;;) {
    int ret = alarm_try_to_cancel(a);
    if (ret >= 0) return ret;
    checkpoint();  // its function runs on the other CPU
  }
}

u64 alarm_forward(alarm* a, ktime_t now, ktime_t interval) {
  ktime_t delta = ktime_sub(now, a->node.expires);
  if (ktime_tv64(delta) < 0) return 0;
  if (ktime_tv64(delta) >= ktime_tv64(interval)) {
    s64 incr = ktime_to_ns(interval);
    u64 overrun = ktime_divns(delta, incr);
    a->node.expires = ktime_add_ns(a->node.expires, static_cast<u64>(incr) * overrun);
    if (ktime_tv64(a->node.expires) > ktime_tv64(now)) return overrun;
    // The division was short by one (rounding): one more interval.
    ++overrun;
    a->node.expires = ktime_add(a->node.expires, interval);
    return overrun;
  }
  a->node.expires = ktime_add(a->node.expires, interval);
  return 1;
}

int alarmtimer_suspend(platform_device*, u32) { return 0; }

platform_driver alarmtimer_driver = {
    .probe = nullptr,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = alarmtimer_suspend,
    .resume = nullptr,
    .driver = {.name = "alarmtimer"},
    .id_table = nullptr,
};

int alarmtimer_init() {
  const k_clock alarm_clock = {
      .clock_getres = alarm_clock_getres,
      .clock_set = nullptr,
      .clock_get = alarm_clock_get,
      .clock_adj = nullptr,
      .timer_create = alarm_timer_create,
      .nsleep = alarm_timer_nsleep,
      .nsleep_restart = nullptr,
      .timer_set = alarm_timer_set,
      .timer_del = alarm_timer_del,
      .timer_get = alarm_timer_get,
  };
  posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
  posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

  alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
  alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
  alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
  alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
  for (alarm_base& base : alarm_bases) {
    timerqueue_init_head(&base.timerqueue);
    spin_lock_init(&base.lock);
  }
  // The driver and device through which suspend reaches the alarms; with
  // no real-time clock there is nothing for the suspend hook to program.
  if (platform_device_find("alarmtimer", -1)) return 0;
  int error = platform_driver_register(&alarmtimer_driver);
  if (error) return error;
  platform_device* pdev = platform_device_alloc("alarmtimer", -1);
  if (!pdev) error = -ENOMEM;
  else if ((error = platform_device_add(pdev))) platform_device_put(pdev);
  if (error) platform_driver_unregister(&alarmtimer_driver);
  return error;
}
device_initcall(alarmtimer_init);

}  // namespace zelvo
