#include <zelvo/clockchips.h>
#include <zelvo/clocksource.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/timekeeping.h>
#include <asm/irqflags.h>
#include <zelvo/interrupt.h>

#include "../irq/test_lines.h"
#include "ktest_clocksource.h"

namespace zelvo {

namespace {

// A 1 MHz counter (1 cycle = 1 us) that the test moves.
u64 us_count;
u64 us_read(clocksource*) { return us_count; }
clocksource us_cs = {.read = us_read, .cycle_last = 0, .mask = 0xffffffff, .mult = 0, .shift = 0,
                     .max_idle_ns = 0, .maxadj = 0, .name = "us", .list = {nullptr, nullptr},
                     .rating = 1, .enable = nullptr, .disable = nullptr, .flags = CLOCKSOURCE_CONTINUOUS,
                     .suspend = nullptr, .resume = nullptr};

struct hr_fixture {
  u64 saved_jiffies = jiffies_64;
  hr_fixture() {
    timekeeping_init();
    us_count = 0;
    __clocksource_updatefreq_scale(&us_cs, 1, 1000000);
    ktest::switch_clocksource(&us_cs);
    hrtimers_init();
  }
  ~hr_fixture() {
    jiffies_64 = saved_jiffies;
    timekeeping_init();
  }
  // Moves time on by ms ticks and runs the low-resolution hrtimers.
  void ticks(u32 ms) {
    us_count += 1000ull * ms;
    u32 flags = write_seqlock_irqsave(&jiffies_lock);
    do_timer(ms);
    write_sequnlock_irqrestore(&jiffies_lock, flags);
    flags = arch_local_irq_save();
    hrtimer_run_queues();
    arch_local_irq_restore(flags);
  }
};

int ran[8];
int nran;
struct tagged {
  hrtimer timer;
  int id;
};
hrtimer_restart note_run(hrtimer* t) {
  ran[nran++] = container_of(t, tagged, timer)->id;
  return HRTIMER_NORESTART;
}

}  // namespace

KTEST(hrtimer, low_resolution_runs_in_expiry_order) {
  hr_fixture f;
  nran = 0;
  tagged t[4];
  s32 ms[4] = {5, 2, 5, 9};
  for (int i = 0; i < 4; i++) {
    hrtimer_init(&t[i].timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    t[i].timer.function = note_run;
    t[i].id = i;
    KEXPECT_EQ(hrtimer_start(&t[i].timer, ktime_set(0, ms[i] * NSEC_PER_MSEC), HRTIMER_MODE_REL), 0);
  }
  f.ticks(2);
  KEXPECT_EQ(nran, 0);  // run only once the coarse time is past the expiry
  f.ticks(1);
  KEXPECT_EQ(nran, 1);
  f.ticks(5);
  KEXPECT_EQ(nran, 3);
  KEXPECT_EQ(hrtimer_try_to_cancel(&t[3].timer), 1);
  KEXPECT_EQ(hrtimer_try_to_cancel(&t[3].timer), 0);
  f.ticks(5);
  KASSERT_EQ(nran, 3);
  KEXPECT_EQ(ran[0], 1);
  KEXPECT_EQ(ran[1], 0);  // equal expiries in the order they were started
  KEXPECT_EQ(ran[2], 2);
}

KTEST(hrtimer, init_binds_the_clock_base) {
  hr_fixture f;
  hrtimer t;
  struct {
    int clock;
    hrtimer_mode mode;
    int index;
  } cases[] = {{CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC},
               {CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME},
               {CLOCK_BOOTTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_BOOTTIME},
               {5, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC}};
  for (auto& c : cases) {
    hrtimer_init(&t, c.clock, c.mode);
    KEXPECT_EQ(t.base->index, c.index);
  }
}

KTEST(hrtimer, forward_counts_overruns) {
  hr_fixture f;
  hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  struct {
    ktime_t now;
    u64 overruns;
    s32 sec;
  } cases[] = {{ktime_set(12, 500000000), 3, 13}, {ktime_set(12, 0), 3, 13}, {ktime_set(9, 0), 0, 10}};
  for (auto& c : cases) {
    hrtimer_set_expires(&t, ktime_set(10, 0));
    KEXPECT_EQ(hrtimer_forward(&t, c.now, ktime_set(1, 0)), c.overruns);
    KEXPECT_EQ(hrtimer_get_expires(&t).sec, c.sec);
    KEXPECT_EQ(hrtimer_get_softexpires(&t).sec, c.sec);
  }
  // An interval below the resolution uses the resolution (1 ms).
  hrtimer_set_expires(&t, ktime_set(10, 0));
  KEXPECT_EQ(hrtimer_forward(&t, ktime_set(10, 0), ktime_set(0, 0)), 1u);
  KEXPECT_EQ(hrtimer_get_expires(&t).nsec, NSEC_PER_MSEC);
}

KTEST(hrtimer, schedule_hrtimeout_zero_and_none) {
  hr_fixture f;
  ktime_t zero = ktime_zero();
  KEXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
  KEXPECT_EQ(schedule_hrtimeout(nullptr, HRTIMER_MODE_REL), -EINTR);
}

namespace {
u32 programmed[4];
int nprogrammed;
int fake_next_event(u32 delta, clock_event_device*) {
  programmed[nprogrammed++ & 3] = delta;
  return 0;
}
void fake_set_mode(clock_event_mode, clock_event_device*) {}
}  // namespace

KTEST(clockevents, program_event_limits) {
  hr_fixture f;
  clock_event_device dev = {};
  dev.features = CE_FEAT_ONESHOT;
  dev.set_next_event = fake_next_event;
  dev.set_mode = fake_set_mode;
  dev.min_delta_ticks = 0x300;
  dev.max_delta_ticks = 0x7fffffff;
  clockevents_config(&dev, 1000000);  // a 1 MHz device: 1 cycle per us
  clockevents_set_mode(&dev, CE_MODE_ONESHOT);
  KEXPECT_EQ(dev.min_delta_ns, 768000u);
  nprogrammed = 0;
  f.ticks(5);
  ktime_t now = ktime_get();

  KEXPECT_EQ(clockevents_program_event(&dev, ktime_add_ns(now, 2000000), false), 0);
  KEXPECT(programmed[0] >= 1999u && programmed[0] <= 2000u);
  dev.max_delta_ns = 4000000000ull;
  ktime_t far = ktime_add_ns(now, 10000000000ull);
  KEXPECT_EQ(clockevents_program_event(&dev, far, false), 0);
  KEXPECT(programmed[1] >= 3999999u && programmed[1] <= 4000000u);
  KEXPECT(ktime_equal(dev.next_event, far));

  ktime_t past = ktime_sub_ns(now, 1);
  KEXPECT_EQ(clockevents_program_event(&dev, past, false), -ETIME);
  KEXPECT_EQ(clockevents_program_event(&dev, past, true), 0);
  KEXPECT_EQ(dev.retries, 1u);
  KEXPECT(programmed[2] >= 0x2ffu && programmed[2] <= 0x300u);  // min_delta_ns back in cycles

  clockevents_shutdown(&dev);
  KEXPECT_EQ(clockevents_program_event(&dev, far, false), 0);
  KEXPECT_EQ(nprogrammed, 3);
  KEXPECT(ktime_equal(dev.next_event, far));
}

KTEST(clockevents, delta2ns_bounds) {
  clock_event_device dev = {};
  dev.mult = 1;
  dev.shift = 32;
  KEXPECT_EQ(clockevent_delta2ns(0, &dev), 1000u);
  KEXPECT_EQ(clockevent_delta2ns(0xffffffff, &dev), 0x7fffffffffffffffull);
}

}  // namespace zelvo

namespace zelvo {
namespace {

// A timer run through a tasklet: its function runs in softirq context,
// not at expiry, and asks once to run again 2 ms later.
struct tasklet_timer_log {
  tasklet_hrtimer tt;
  int runs;
  bool in_softirq_context;
};
tasklet_timer_log tlog;

hrtimer_restart run_in_tasklet(hrtimer* t) {
  tlog.runs++;
  tlog.in_softirq_context = in_softirq();
  if (tlog.runs > 1) return HRTIMER_NORESTART;
  hrtimer_set_expires(t, ktime_add(hrtimer_get_expires(t), ktime_set(0, 2 * NSEC_PER_MSEC)));
  return HRTIMER_RESTART;
}

KTEST(hrtimer, tasklet_timers_run_their_function_as_a_softirq) {
  hr_fixture f;
  irq_test::init_once();  // the tasklet lists
  tlog = {};
  tasklet_hrtimer_init(&tlog.tt, run_in_tasklet, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  tasklet_hrtimer_start(&tlog.tt, ktime_set(0, 3 * NSEC_PER_MSEC), HRTIMER_MODE_REL);
  f.ticks(4);
  KEXPECT_EQ(tlog.runs, 0);  // expired: only the tasklet is scheduled
  KEXPECT(local_softirq_pending() & (1u << HI_SOFTIRQ));
  do_softirq();
  KEXPECT_EQ(tlog.runs, 1);
  KEXPECT(tlog.in_softirq_context);
  KEXPECT(hrtimer_active(&tlog.tt.timer));  // re-armed by the restart
  f.ticks(3);
  do_softirq();
  KEXPECT_EQ(tlog.runs, 2);
  f.ticks(5);
  do_softirq();
  KEXPECT_EQ(tlog.runs, 2);
  tasklet_hrtimer_cancel(&tlog.tt);
}

}  // namespace
}  // namespace zelvo
