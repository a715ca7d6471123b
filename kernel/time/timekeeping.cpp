// The timekeeper's writers: start-up, the tick's accumulation with the NTP
// correction of the multiplier, setting the clock, clock switches, suspend.
#include <zelvo/sched.h>
#include <zelvo/bug.h>
#include <zelvo/clockchips.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/stop_machine.h>
#include <zelvo/tick.h>
#include <zelvo/timex.h>
#include <asm/irqflags.h>

#include "timekeeping_internal.h"

namespace zelvo {

using tk_internal::tk_xtime;
using tk_internal::warn_at;

timekeeper timekeeper_state;
int timekeeping_suspended;

namespace {

timekeeper* const tk = &timekeeper_state;
constexpr u64 NTP_INTERVAL_LENGTH = NSEC_PER_MSEC;
constexpr u32 NTP_SCALE_SHIFT = 32;

bool persistent_clock_exist;
timespec timekeeping_suspend_time;
timespec old_delta;
raw_notifier_head pvclock_gtod_chain;

u64 nsec_per_sec_shifted(const timekeeper* t) { return static_cast<u64>(NSEC_PER_SEC) << t->shift; }

// The bit number of the highest set bit; -1 for 0.
int ilog2_u64(u64 v) { return v ? 63 - __builtin_clzll(v) : -1; }

// The offset pairs change together; a pair found out of step is reported
// once and overwritten.
void tk_set_wall_to_mono(timekeeper* t, timespec wtm) {
  static bool warned;
  timespec tmp;
  set_normalized_timespec(&tmp, -t->wall_to_monotonic.tv_sec, -static_cast<s64>(t->wall_to_monotonic.tv_nsec));
  if (!ktime_equal(t->offs_real, timespec_to_ktime(tmp)) && !warned) {
    warned = true;
    warn_at("kernel/time/timekeeping", 66);
  }
  t->wall_to_monotonic = wtm;
  set_normalized_timespec(&tmp, -wtm.tv_sec, -static_cast<s64>(wtm.tv_nsec));
  t->offs_real = timespec_to_ktime(tmp);
}

void tk_set_sleep_time(timekeeper* t, timespec st) {
  static bool warned;
  if (!ktime_equal(t->offs_boot, timespec_to_ktime(t->total_sleep_time)) && !warned) {
    warned = true;
    warn_at("kernel/time/timekeeping", 75);
  }
  t->total_sleep_time = st;
  t->offs_boot = timespec_to_ktime(st);
}

void tk_set_xtime(timekeeper* t, const timespec& ts) {
  t->xtime_sec = static_cast<u64>(static_cast<s64>(ts.tv_sec));
  t->xtime_nsec = static_cast<u64>(ts.tv_nsec) << t->shift;
}

// Carries whole seconds without leap-second processing.
void tk_normalize_xtime(timekeeper* t) {
  while (t->xtime_nsec >= nsec_per_sec_shifted(t)) {
    t->xtime_nsec -= nsec_per_sec_shifted(t);
    t->xtime_sec++;
  }
}

void tk_xtime_add(timekeeper* t, const timespec& ts) {
  t->xtime_sec += static_cast<u64>(static_cast<s64>(ts.tv_sec));
  t->xtime_nsec += static_cast<u64>(ts.tv_nsec) << t->shift;
  tk_normalize_xtime(t);
}

void tk_setup_internals(timekeeper* t, clocksource* clock) {
  clocksource* old = t->clock;
  t->clock = clock;
  clock->cycle_last = clock->read(clock);

  u64 tmp = NTP_INTERVAL_LENGTH << clock->shift;
  u64 ntpinterval = tmp;
  tmp += clock->mult / 2;
  tmp /= clock->mult;
  if (tmp == 0) tmp = 1;

  t->cycle_interval = tmp;
  t->xtime_interval = tmp * clock->mult;
  t->xtime_remainder = static_cast<s64>(ntpinterval - t->xtime_interval);
  t->raw_interval = static_cast<u32>((tmp * clock->mult) >> clock->shift);

  if (old) {
    int shift_change = static_cast<int>(clock->shift) - static_cast<int>(old->shift);
    if (shift_change < 0) t->xtime_nsec >>= -shift_change;
    else t->xtime_nsec <<= shift_change;
  }
  t->shift = clock->shift;
  t->ntp_error = 0;
  t->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
  t->mult = clock->mult;
}

// Brings the record up to the counter's present reading.
void timekeeping_forward_now(timekeeper* t) {
  clocksource* clock = t->clock;
  u64 cycle_now = clock->read(clock);
  u64 delta = (cycle_now - clock->cycle_last) & clock->mask;
  clock->cycle_last = cycle_now;
  t->xtime_nsec += delta * t->mult;
  tk_normalize_xtime(t);
  timespec_add_ns(&t->raw_time, static_cast<u64>(clocksource_cyc2ns(delta, clock->mult, clock->shift)));
}

void timekeeping_update(timekeeper* t, bool clearntp) {
  if (clearntp) {
    t->ntp_error = 0;
    ntp_clear();
  }
  raw_notifier_call_chain(&pvclock_gtod_chain, 0, t);
}

// Carries whole seconds, applying the leap second NTP asks for at each.
void accumulate_nsecs_to_secs(timekeeper* t) {
  while (t->xtime_nsec >= nsec_per_sec_shifted(t)) {
    t->xtime_nsec -= nsec_per_sec_shifted(t);
    t->xtime_sec++;
    int leap = second_overflow(t->xtime_sec);
    if (leap) {
      t->xtime_sec += static_cast<u64>(static_cast<s64>(leap));
      timespec wtm;
      set_normalized_timespec(&wtm, t->wall_to_monotonic.tv_sec - leap, t->wall_to_monotonic.tv_nsec);
      tk_set_wall_to_mono(t, wtm);
      clock_was_set_delayed();
    }
  }
}

// Accumulates one interval of cycle_interval << shift cycles, if the offset
// holds that many; returns what is left.
u64 logarithmic_accumulation(timekeeper* t, u64 offset, int shift) {
  u64 interval = t->cycle_interval << shift;
  if (offset < interval) return offset;
  offset -= interval;
  t->clock->cycle_last += interval;

  t->xtime_nsec += t->xtime_interval << shift;
  accumulate_nsecs_to_secs(t);

  u64 raw_nsecs = (static_cast<u64>(t->raw_interval) << shift) + static_cast<u64>(t->raw_time.tv_nsec);
  if (raw_nsecs >= static_cast<u64>(NSEC_PER_SEC)) {
    t->raw_time.tv_sec += static_cast<s32>(raw_nsecs / NSEC_PER_SEC);
    raw_nsecs %= NSEC_PER_SEC;
  }
  t->raw_time.tv_nsec = static_cast<s32>(raw_nsecs);

  t->ntp_error += static_cast<s64>(ntp_tick_length() << shift);
  t->ntp_error -= static_cast<s64>((t->xtime_interval + static_cast<u64>(t->xtime_remainder))
                                   << (t->ntp_error_shift + static_cast<u32>(shift)));
  return offset;
}

// A correction larger than one step of the multiplier: looks further ahead
// the larger the error, and returns a signed power of two.
s32 timekeeping_bigadjust(timekeeper* t, s64 error, s64* interval, s64* offset) {
  s32 error2 = static_cast<s32>(t->ntp_error >> (NTP_SCALE_SHIFT + 2));
  if (error2 < 0) error2 = -error2;
  u32 look_ahead = 0;
  while (error2 > 0) {
    error2 >>= 2;
    look_ahead++;
  }
  s64 tick_error = static_cast<s64>(ntp_tick_length() >> (t->ntp_error_shift + 1));
  tick_error -= static_cast<s64>(t->xtime_interval >> 1);
  error = ((error - tick_error) >> look_ahead) + tick_error;

  s64 i = *interval;
  s32 sign = 1;
  if (error < 0) {
    error = -error;
    *interval = -*interval;
    *offset = -*offset;
    sign = -1;
  }
  u32 adj;
  for (adj = 0; error > i; adj++) error >>= 1;
  *interval *= static_cast<s64>(1) << adj;
  *offset *= static_cast<s64>(1) << adj;
  return sign * (static_cast<s32>(1) << adj);
}

// Nudges the multiplier so that the accumulated time follows NTP's; the
// cycles not yet accumulated (offset) keep the current time continuous.
void timekeeping_adjust(timekeeper* t, s64 offset) {
  s64 interval = static_cast<s64>(t->cycle_interval);
  s64 error = t->ntp_error >> (t->ntp_error_shift - 1);
  s32 adj;
  if (error > interval) {
    error >>= 2;
    if (error <= interval) adj = 1;
    else adj = timekeeping_bigadjust(t, error, &interval, &offset);
  } else if (error < -interval) {
    error >>= 2;
    if (error >= -interval) {
      adj = -1;
      interval = -interval;
      offset = -offset;
    } else {
      adj = timekeeping_bigadjust(t, error, &interval, &offset);
    }
  } else {
    return;
  }
  clocksource* clock = t->clock;
  static bool warned;
  if (clock->maxadj && t->mult + static_cast<u32>(adj) > clock->mult + clock->maxadj && !warned) {
    warned = true;
    printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
           static_cast<long>(t->mult + static_cast<u32>(adj)), static_cast<long>(clock->mult + clock->maxadj));
  }
  t->mult += static_cast<u32>(adj);
  t->xtime_interval += static_cast<u64>(interval);
  t->xtime_nsec -= static_cast<u64>(offset);
  t->ntp_error -= (interval - offset) * (static_cast<s64>(1) << t->ntp_error_shift);
}

void update_wall_time() {
  u32 flags = write_seqlock_irqsave(&tk->lock);
  if (!timekeeping_suspended) {
    clocksource* clock = tk->clock;
    u64 offset = (clock->read(clock) - clock->cycle_last) & clock->mask;
    if (offset >= tk->cycle_interval) {
      // Eat a backlog in power-of-two chunks, largest first.
      int shift = ilog2_u64(offset) - ilog2_u64(tk->cycle_interval);
      if (shift < 0) shift = 0;
      int maxshift = 63 - (ilog2_u64(ntp_tick_length()) + 1);
      if (shift > maxshift) shift = maxshift;
      while (offset >= tk->cycle_interval) {
        offset = logarithmic_accumulation(tk, offset, shift);
        if (offset < tk->cycle_interval << shift) shift--;
      }
      timekeeping_adjust(tk, static_cast<s64>(offset));
      if (static_cast<s64>(tk->xtime_nsec) < 0) {
        s64 neg = -static_cast<s64>(tk->xtime_nsec);
        tk->xtime_nsec = 0;
        tk->ntp_error += neg << tk->ntp_error_shift;
      }
      accumulate_nsecs_to_secs(tk);
      timekeeping_update(tk, false);
    }
  }
  write_sequnlock_irqrestore(&tk->lock, flags);
}

// Runs with every other CPU held off; switches unless the new clock's
// enable refuses.
int change_clocksource(void* data) {
  auto* new_clock = static_cast<clocksource*>(data);
  u32 flags = write_seqlock_irqsave(&tk->lock);
  timekeeping_forward_now(tk);
  if (!new_clock->enable || new_clock->enable(new_clock) == 0) {
    clocksource* old = tk->clock;
    tk_setup_internals(tk, new_clock);
    if (old->disable) old->disable(old);
  }
  timekeeping_update(tk, true);
  write_sequnlock_irqrestore(&tk->lock, flags);
  return 0;
}

void __timekeeping_inject_sleeptime(timekeeper* t, const timespec& delta) {
  if (!timespec_valid_strict(delta)) {
    printk(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
    return;
  }
  tk_xtime_add(t, delta);
  tk_set_wall_to_mono(t, timespec_sub(t->wall_to_monotonic, delta));
  tk_set_sleep_time(t, timespec_add(t->total_sleep_time, delta));
}

}  // namespace

void tk_internal::warn_at(const char* file, int line) { warn_slowpath_null(file, line); }

// The board keeps no time across power-off: both clocks read 0.
__attribute__((weak)) void read_persistent_clock(timespec* ts) { *ts = timespec{0, 0}; }
__attribute__((weak)) void read_boot_clock(timespec* ts) { *ts = timespec{0, 0}; }

void timekeeping_init() {
  timespec now, boot, tmp;
  read_persistent_clock(&now);
  if (!timespec_valid_strict(now)) {
    printk(KERN_WARNING "WARNING: Persistent clock returned invalid value!\n"
                        "         Check your CMOS/BIOS settings.\n");
    now = timespec{0, 0};
  } else if (now.tv_sec || now.tv_nsec) {
    persistent_clock_exist = true;
  }
  read_boot_clock(&boot);
  if (!timespec_valid_strict(boot)) {
    printk(KERN_WARNING "WARNING: Boot clock returned invalid value!\n"
                        "         Check your CMOS/BIOS settings.\n");
    boot = timespec{0, 0};
  }

  seqlock_init(&tk->lock);
  ntp_init();

  u32 flags = write_seqlock_irqsave(&tk->lock);
  clocksource* clock = clocksource_default_clock();
  if (clock->enable) clock->enable(clock);
  tk_setup_internals(tk, clock);

  tk_set_xtime(tk, now);
  tk->raw_time = timespec{0, 0};
  if (boot.tv_sec == 0 && boot.tv_nsec == 0) boot = tk_xtime(tk);

  set_normalized_timespec(&tmp, -boot.tv_sec, -static_cast<s64>(boot.tv_nsec));
  tk_set_wall_to_mono(tk, tmp);
  tk_set_sleep_time(tk, timespec{0, 0});
  write_sequnlock_irqrestore(&tk->lock, flags);
}

void do_timer(u32 ticks) {
  jiffies_64 = jiffies_64 + ticks;
  update_wall_time();
  calc_global_load(ticks);
}

void xtime_update(u32 ticks) {
  u32 flags = write_seqlock_irqsave(&jiffies_lock);
  do_timer(ticks);
  write_sequnlock_irqrestore(&jiffies_lock, flags);
}

int do_settimeofday(const timespec* ts) {
  if (!timespec_valid_strict(*ts)) return -EINVAL;
  u32 flags = write_seqlock_irqsave(&tk->lock);
  timekeeping_forward_now(tk);
  timespec xt = tk_xtime(tk);
  timespec delta = {ts->tv_sec - xt.tv_sec, ts->tv_nsec - xt.tv_nsec};
  tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, delta));
  tk_set_xtime(tk, *ts);
  timekeeping_update(tk, true);
  write_sequnlock_irqrestore(&tk->lock, flags);
  clock_was_set();
  return 0;
}

int timekeeping_inject_offset(const timespec* ts) {
  if (static_cast<u32>(ts->tv_nsec) >= NSEC_PER_SEC) return -EINVAL;
  int ret = 0;
  u32 flags = write_seqlock_irqsave(&tk->lock);
  timekeeping_forward_now(tk);
  timespec tmp = timespec_add(tk_xtime(tk), *ts);
  if (!timespec_valid_strict(tmp)) {
    ret = -EINVAL;
  } else {
    tk_xtime_add(tk, *ts);
    tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, *ts));
  }
  timekeeping_update(tk, true);
  write_sequnlock_irqrestore(&tk->lock, flags);
  clock_was_set();
  return ret;
}

void timekeeping_inject_sleeptime(const timespec* delta) {
  if (persistent_clock_exist) return;
  u32 flags = write_seqlock_irqsave(&tk->lock);
  timekeeping_forward_now(tk);
  __timekeeping_inject_sleeptime(tk, *delta);
  timekeeping_update(tk, true);
  write_sequnlock_irqrestore(&tk->lock, flags);
  clock_was_set();
}

// The switch runs under stop_machine: the other CPU spins with interrupts
// off meanwhile, so nothing there is between two reads of the old clock or
// inside its enable or disable. The caller must be able to sleep.
int timekeeping_notify(clocksource* clock) {
  if (tk->clock == clock) return 0;
  stop_machine(change_clocksource, clock, nullptr);
  tick_clock_notify();
  return tk->clock == clock ? 0 : -1;
}

bool timekeeping_valid_for_hres() {
  u32 seq;
  bool ret;
  do {
    seq = read_seqbegin(&tk->lock);
    ret = racy_read(tk->clock)->flags & CLOCKSOURCE_VALID_FOR_HRES;
  } while (read_seqretry(&tk->lock, seq));
  return ret;
}

u64 timekeeping_max_deferment() {
  u32 seq;
  u64 ret;
  do {
    seq = read_seqbegin(&tk->lock);
    ret = racy_read(tk->clock)->max_idle_ns;
  } while (read_seqretry(&tk->lock, seq));
  return ret;
}

int pvclock_gtod_register_notifier(notifier_block* nb) {
  u32 flags = write_seqlock_irqsave(&tk->lock);
  int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
  raw_notifier_call_chain(&pvclock_gtod_chain, 0, tk);
  write_sequnlock_irqrestore(&tk->lock, flags);
  return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block* nb) {
  u32 flags = write_seqlock_irqsave(&tk->lock);
  int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
  write_sequnlock_irqrestore(&tk->lock, flags);
  return ret;
}

int timekeeping_suspend() {
  read_persistent_clock(&timekeeping_suspend_time);
  if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec) persistent_clock_exist = true;

  u32 flags = write_seqlock_irqsave(&tk->lock);
  timekeeping_forward_now(tk);
  timekeeping_suspended = 1;
  // Keep the persistent clock's offset from wall time steady across
  // suspends, unless it moved by two seconds or more.
  timespec delta = timespec_sub(tk_xtime(tk), timekeeping_suspend_time);
  timespec delta_delta = timespec_sub(delta, old_delta);
  if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2) old_delta = delta;
  else timekeeping_suspend_time = timespec_add(timekeeping_suspend_time, delta_delta);
  write_sequnlock_irqrestore(&tk->lock, flags);

  clockevents_notify(CE_NOTIFY_SUSPEND, nullptr);
  clocksource_suspend();
  clockevents_suspend();
  return 0;
}

void timekeeping_resume() {
  timespec now;
  read_persistent_clock(&now);
  clockevents_resume();
  clocksource_resume();

  u32 flags = write_seqlock_irqsave(&tk->lock);
  if (timespec_compare(now, timekeeping_suspend_time) > 0) {
    timespec ts_delta = timespec_sub(now, timekeeping_suspend_time);
    __timekeeping_inject_sleeptime(tk, ts_delta);
  }
  tk->clock->cycle_last = tk->clock->read(tk->clock);
  tk->ntp_error = 0;
  timekeeping_suspended = 0;
  timekeeping_update(tk, false);
  write_sequnlock_irqrestore(&tk->lock, flags);

  clockevents_notify(CE_NOTIFY_RESUME, nullptr);
  hrtimers_resume();
}

// This build has no system suspend: the system-core operations are only
// walked for shutdown, so there is nothing to register them with yet.
int timekeeping_init_ops() { return 0; }
device_initcall(timekeeping_init_ops);

}  // namespace zelvo
