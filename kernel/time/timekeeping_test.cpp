#include <zelvo/clocksource.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>
#include <zelvo/timekeeping.h>

#include "ktest_clocksource.h"
#include "../sched/ktest_cpu1.h"

#include <asm/irqflags.h>

namespace zelvo {

namespace {

// A 30-bit counter at 27 MHz whose value the test sets.
u64 fake_count;
u64 fake_read(clocksource*) { return fake_count & 0x3fffffff; }
clocksource fake_cs = {.read = fake_read, .cycle_last = 0, .mask = 0x3fffffff, .mult = 0, .shift = 0,
                       .max_idle_ns = 0, .maxadj = 0, .name = "fake27", .list = {nullptr, nullptr},
                       .rating = 250, .enable = nullptr, .disable = nullptr, .flags = CLOCKSOURCE_CONTINUOUS,
                       .suspend = nullptr, .resume = nullptr};

// Timekeeping started afresh on the jiffies clock, then moved to the fake
// counter; back on the jiffies clock at the end.
struct tk_fixture {
  u64 saved_jiffies = jiffies_64;
  tk_fixture() {
    timekeeping_init();
    fake_count = 1000;
    __clocksource_updatefreq_scale(&fake_cs, 1, 27000000);
    ktest::switch_clocksource(&fake_cs);
  }
  ~tk_fixture() {
    jiffies_64 = saved_jiffies;
    timekeeping_init();
  }
  void tick(u32 ticks) {
    u32 flags = write_seqlock_irqsave(&jiffies_lock);
    do_timer(ticks);
    write_sequnlock_irqrestore(&jiffies_lock, flags);
  }
};

int notified;
int count_notify(notifier_block*, u32, void*) {
  notified++;
  return NOTIFY_OK;
}

// What the enable of a clock saw of the machine when timekeeping switched
// to it.
struct {
  bool irqs_off;
  bool cpu1_stopped;
} seen_at_enable;
int note_machine(clocksource*) {
  seen_at_enable.irqs_off = arch_irqs_disabled();
  seen_at_enable.cpu1_stopped = cpu_rq(1)->curr == cpu_stopper_task[1];
  return 0;
}

}  // namespace

KTEST(clocksource, factors_from_frequency) {
  clocksource cs = fake_cs;
  __clocksource_updatefreq_scale(&cs, 1, 27000000);
  KEXPECT_EQ(cs.shift, 26u);
  KEXPECT_EQ(cs.maxadj, static_cast<u32>(static_cast<u64>(cs.mult) * 11 / 100));
  // About 31 s before a reading becomes ambiguous.
  KEXPECT(cs.max_idle_ns > 30000000000ull && cs.max_idle_ns < 32000000000ull);
  // A wide counter at 1 GHz is limited to 600 s of conversion range.
  clocksource wide = cs;
  wide.mask = ~0ull;
  __clocksource_updatefreq_scale(&wide, 1, 1000000000);
  u32 mult, shift;
  clocks_calc_mult_shift(&mult, &shift, 1000000000, 1000000000, 600);
  KEXPECT_EQ(wide.mult, mult);
  KEXPECT_EQ(wide.shift, shift);
}

KTEST(clocksource, list_in_rating_order_and_override_length) {
  clocksource a = fake_cs, b = fake_cs, c = fake_cs;
  a.name = "first250";
  b.name = "one";
  b.rating = 1;
  c.name = "second250";
  clocksource_register(&a);
  clocksource_register(&b);
  clocksource_register(&c);
  char buf[4096];
  sysfs_show_available_clocksources(buf);
  KEXPECT_STREQ(buf, "first250 second250 one \n");
  KEXPECT_EQ(sysfs_override_clocksource("0123456789012345678901234567890", 31), 31);
  KEXPECT_EQ(sysfs_override_clocksource("01234567890123456789012345678901", 32), -EINVAL);
  KEXPECT_EQ(sysfs_override_clocksource("\n", 1), 1);
  clocksource_unregister(&a);
  clocksource_unregister(&b);
  clocksource_unregister(&c);
  sysfs_show_available_clocksources(buf);
  KEXPECT_STREQ(buf, "\n");
}

KTEST(clocksource, timecounter_stamp_before_last_read) {
  static u64 now;
  static const cyclecounter cc = {[](const cyclecounter*) { return now; }, 0xffff, 1, 0};
  timecounter tc;
  now = 0xfff0;
  timecounter_init(&tc, &cc, 1000000);
  now = 0x0010;  // wrapped
  KEXPECT_EQ(timecounter_read(&tc), 1000000u + 0x20);
  KEXPECT_EQ(timecounter_cyc2time(&tc, 0x000c), 1000000u + 0x1c);
  KEXPECT_EQ(timecounter_cyc2time(&tc, 0x0014), 1000000u + 0x24);
}

KTEST(timekeeping, internals_for_the_27mhz_counter) {
  tk_fixture f;
  const timekeeper& tk = timekeeper_state;
  KEXPECT_EQ(tk.clock, &fake_cs);
  KEXPECT_EQ(tk.cycle_interval, 27000u);
  KEXPECT_EQ(tk.raw_interval, 999999u);
  KEXPECT_EQ(tk.xtime_remainder, 13000);
  KEXPECT_EQ(tk.ntp_error_shift, 6u);
}

KTEST(timekeeping, tick_accumulates_backlog_and_ignores_short_intervals) {
  tk_fixture f;
  notifier_block nb = {count_notify, nullptr, 0};
  notified = 0;
  pvclock_gtod_register_notifier(&nb);
  KEXPECT_EQ(notified, 1);  // the current state at once

  u64 j0 = jiffies_64;
  fake_count += 26999;
  f.tick(1);
  KEXPECT_EQ(notified, 1);  // less than one interval: nothing accumulates
  KEXPECT_EQ(jiffies_64, j0 + 1);
  KEXPECT_EQ(get_monotonic_coarse().tv_nsec, 0);

  fake_count += 27000 * 5 - 26999 + 100;
  f.tick(5);
  KEXPECT_EQ(notified, 2);
  KEXPECT_EQ(jiffies_64, j0 + 6);
  timespec coarse = get_monotonic_coarse();
  KEXPECT_EQ(coarse.tv_sec, 0);
  KEXPECT(coarse.tv_nsec >= 4999990 && coarse.tv_nsec <= 5000000);
  // The fine readers add what the counter counted since: 100 cycles.
  timespec fine;
  ktime_get_ts(&fine);
  KEXPECT(fine.tv_nsec - coarse.tv_nsec >= 3700 && fine.tv_nsec - coarse.tv_nsec <= 3705);
  timespec raw;
  getrawmonotonic(&raw);
  KEXPECT(raw.tv_nsec >= 4999995 + 3700 && raw.tv_nsec <= 5000000 + 3705);
  pvclock_gtod_unregister_notifier(&nb);
}

KTEST(timekeeping, a_second_of_ticks_carries_into_the_seconds) {
  tk_fixture f;
  for (int i = 0; i < 1000; i++) {
    fake_count += 27000;
    f.tick(1);
  }
  timespec now;
  getnstimeofday(&now);
  KEXPECT_EQ(now.tv_sec, 0);
  fake_count += 27000;
  f.tick(1);
  getnstimeofday(&now);
  KEXPECT_EQ(now.tv_sec, 1);
  KEXPECT(now.tv_nsec < 1000000);
  KEXPECT_EQ(get_seconds(), 1u);
}

KTEST(timekeeping, settimeofday_keeps_monotonic_continuous) {
  tk_fixture f;
  fake_count += 27000 * 3;
  f.tick(3);
  timespec bad[] = {{-1, 0}, {5, 1000000000}, {0x7fffffff, 0}};
  for (auto& ts : bad) KEXPECT_EQ(do_settimeofday(&ts), -EINVAL);
  timespec neg = {0, -1};
  KEXPECT_EQ(timekeeping_inject_offset(&neg), -EINVAL);

  timespec mono_before;
  ktime_get_ts(&mono_before);
  timespec t = {1000000000, 500};
  KEXPECT_EQ(do_settimeofday(&t), 0);
  timespec mono_after, wall, boot;
  ktime_get_ts(&mono_after);
  getnstimeofday(&wall);
  KEXPECT_EQ(timespec_to_ns(mono_after), timespec_to_ns(mono_before));
  KEXPECT_EQ(wall.tv_sec, 1000000000);
  KEXPECT_EQ(wall.tv_nsec, 500);
  getboottime(&boot);
  KEXPECT_EQ(timespec_to_ns(boot), timespec_to_ns(t) - timespec_to_ns(mono_after));

  timespec off = {-10, 0};
  KEXPECT_EQ(timekeeping_inject_offset(&off), 0);
  KEXPECT_EQ(get_seconds(), 999999990u);
  ktime_get_ts(&mono_after);
  KEXPECT_EQ(timespec_to_ns(mono_after), timespec_to_ns(mono_before));
}

KTEST(timekeeping, switch_from_jiffies_keeps_the_wall_time) {
  tk_fixture f;
  timekeeping_init();  // back on jiffies
  u32 flags = write_seqlock_irqsave(&jiffies_lock);
  do_timer(7);
  write_sequnlock_irqrestore(&jiffies_lock, flags);
  timespec before, after;
  getnstimeofday(&before);
  KEXPECT_EQ(before.tv_nsec, 7000000);
  ktest::switch_clocksource(&fake_cs);
  getnstimeofday(&after);
  KEXPECT_EQ(after.tv_sec, before.tv_sec);
  KEXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

KTEST(timekeeping, switch_holds_the_other_cpu_in_its_stopper) {
  tk_fixture f;
  static clocksource noting = fake_cs;
  noting.name = "noting";
  noting.enable = note_machine;
  seen_at_enable = {};
  ktest::with_stopping_cpu1([] { ktest::switch_clocksource(&noting); });
  KEXPECT(timekeeper_state.clock == &noting);
  KEXPECT(seen_at_enable.irqs_off);
  KEXPECT(seen_at_enable.cpu1_stopped);
}

KTEST(timekeeping, suspended_readers_report_and_still_read) {
  tk_fixture f;
  timekeeping_suspended = 1;
  timespec ts;
  KEXPECT_EQ(__getnstimeofday(&ts), -EAGAIN);
  timekeeping_suspended = 0;
  KEXPECT_EQ(__getnstimeofday(&ts), 0);
}

}  // namespace zelvo
