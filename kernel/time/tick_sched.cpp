// The tick in high-resolution mode: one hrtimer per CPU emulates it, and
// the CPU that owns jiffies advances them by the time that passed.
#include <zelvo/clockchips.h>
#include <zelvo/cpumask.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/preempt.h>
#include <zelvo/racy.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>

#include "tick_internal.h"

namespace zelvo {

namespace {

tick_sched tick_cpu_sched[NR_CPUS];
// The tick boundary up to which the high-resolution tick advanced jiffies.
ktime_t last_jiffies_update;
int sched_skew_tick;

int num_possible_cpus() {
  int n = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) n += cpu_possible(cpu);
  return n;
}

void tick_do_update_jiffies64(ktime_t now) {
  // A look without the lock first, checked again under it: the tick is
  // usually not due yet.
  ktime_t delta = ktime_sub(now, racy_copy(last_jiffies_update));
  if (ktime_before(delta, tick_period)) return;
  write_seqlock(&jiffies_lock);
  delta = ktime_sub(now, last_jiffies_update);
  if (!ktime_before(delta, tick_period)) {
    delta = ktime_sub(delta, tick_period);
    last_jiffies_update = ktime_add(last_jiffies_update, tick_period);
    u64 ticks = 0;
    if (!ktime_before(delta, tick_period)) {
      s64 incr = ktime_to_ns(tick_period);
      ticks = ktime_divns(delta, incr);
      last_jiffies_update = ktime_add_ns(last_jiffies_update, static_cast<u64>(incr) * ticks);
    }
    do_timer(static_cast<u32>(ticks + 1));
    tick_next_period = ktime_add(last_jiffies_update, tick_period);
  }
  write_sequnlock(&jiffies_lock);
}

hrtimer_restart tick_sched_timer(hrtimer* timer) {
  ktime_t now = ktime_get();
  int cpu = smp_processor_id();
  if (tick_do_timer_cpu == cpu) tick_do_update_jiffies64(now);
  // Charged only when run from the timer interrupt, where a register
  // frame exists.
  if (preempt_count() & HARDIRQ_MASK) update_process_times(tick_user_mode());
  hrtimer_forward(timer, now, tick_period);
  return HRTIMER_RESTART;
}

int skew_tick(char* p) {
  sched_skew_tick = static_cast<int>(simple_strtol(p, nullptr, 0));
  return 0;
}
early_param("skew_tick", skew_tick);

}  // namespace

tick_sched* tick_get_tick_sched(int cpu) { return &tick_cpu_sched[cpu]; }

int tick_check_oneshot_change(int allow_nohz) {
  tick_sched* ts = &tick_cpu_sched[smp_processor_id()];
  if (!(__atomic_fetch_and(&ts->check_clocks, ~1u, __ATOMIC_SEQ_CST) & 1)) return 0;
  if (ts->nohz_mode != 0) return 0;
  if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available()) return 0;
  return !allow_nohz;
}

void tick_setup_sched_timer() {
  int cpu = smp_processor_id();
  tick_sched* ts = &tick_cpu_sched[cpu];
  ktime_t now = ktime_get();
  hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  ts->sched_timer.function = tick_sched_timer;

  write_seqlock(&jiffies_lock);
  if (ktime_is_zero(last_jiffies_update)) last_jiffies_update = tick_next_period;
  hrtimer_set_expires(&ts->sched_timer, last_jiffies_update);
  write_sequnlock(&jiffies_lock);

  if (sched_skew_tick) {
    u64 offset = static_cast<u64>(ktime_to_ns(tick_period) >> 1);
    offset = offset / static_cast<u64>(num_possible_cpus()) * static_cast<u64>(cpu);
    hrtimer_set_expires(&ts->sched_timer, ktime_add_ns(hrtimer_get_expires(&ts->sched_timer), offset));
  }
  for (;;) {
    hrtimer_forward(&ts->sched_timer, now, tick_period);
    hrtimer_start(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), HRTIMER_MODE_ABS_PINNED);
    if (hrtimer_active(&ts->sched_timer)) break;
    now = ktime_get();
  }
}

void tick_cancel_sched_timer(int cpu) {
  tick_sched* ts = &tick_cpu_sched[cpu];
  if (ts->sched_timer.base) hrtimer_cancel(&ts->sched_timer);
  memset(ts, 0, sizeof(*ts));
}

void tick_clock_notify() {
  int cpu;
  for_each_possible_cpu(cpu) __atomic_fetch_or(&tick_cpu_sched[cpu].check_clocks, 1u, __ATOMIC_SEQ_CST);
}

void tick_oneshot_notify() {
  __atomic_fetch_or(&tick_cpu_sched[smp_processor_id()].check_clocks, 1u, __ATOMIC_SEQ_CST);
}

// The tick never stops, so there is nothing to restart on interrupt entry.
void tick_check_idle(int) {}

}  // namespace zelvo
