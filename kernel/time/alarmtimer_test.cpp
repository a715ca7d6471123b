// The in-kernel alarms: forwarding an expiry by intervals, and an alarm
// whose function asks to run again at a later expiry.
#include "posix_timers_ktest.h"

namespace zelvo {
namespace {

using namespace ktest;

KTEST(alarmtimer, forward_moves_past_now_by_whole_intervals) {
  timers_fixture fixture;
  alarmtimer_init();
  alarm a;
  alarm_init(&a, ALARM_BOOTTIME, nullptr);
  struct {
    ktime_t now;
    u64 overruns;
    ktime_t expires;
  } cases[] = {
      {ktime_set(9, 0), 0, ktime_set(10, 0)},             // not yet due: unchanged
      {ktime_set(10, 0), 1, ktime_set(11, 0)},            // due now
      {ktime_set(12, 500000000), 3, ktime_set(13, 0)},    // 2.5 intervals late
      {ktime_set(13, 0), 4, ktime_set(14, 0)},            // exactly 3 late: one more
  };
  for (const auto& c : cases) {
    a.node.expires = ktime_set(10, 0);
    KEXPECT_EQ(alarm_forward(&a, c.now, ktime_set(1, 0)), c.overruns);
    KEXPECT_EQ(ktime_tv64(a.node.expires), ktime_tv64(c.expires));
  }
}

int alarm_runs;
alarmtimer_restart run_twice(alarm* a, ktime_t now) {
  if (++alarm_runs == 2) return ALARMTIMER_NORESTART;
  alarm_forward(a, now, ktime_set(0, 10 * NSEC_PER_MSEC));
  return ALARMTIMER_RESTART;
}

KTEST(alarmtimer, restarting_alarm_fires_again_at_its_new_expiry) {
  timers_fixture fixture;
  alarmtimer_init();
  alarm_runs = 0;
  alarm a;
  alarm_init(&a, ALARM_BOOTTIME, run_twice);
  ktime_t start = ktime_add(ktime_get_boottime(), ktime_set(0, 5 * NSEC_PER_MSEC));
  alarm_start(&a, start);
  KEXPECT_EQ(a.state, ALARMTIMER_STATE_ENQUEUED);
  ticks(6);
  KEXPECT_EQ(alarm_runs, 1);
  KEXPECT_EQ(a.state, ALARMTIMER_STATE_ENQUEUED);
  ticks(8);
  KEXPECT_EQ(alarm_runs, 1);
  ticks(2);
  KEXPECT_EQ(alarm_runs, 2);
  KEXPECT_EQ(a.state, 0u);
  KEXPECT_EQ(alarm_cancel(&a), 0);

  alarm_start(&a, ktime_add(ktime_get_boottime(), ktime_set(1, 0)));
  KEXPECT_EQ(alarm_try_to_cancel(&a), 1);
  KEXPECT_EQ(a.state, 0u);
  ticks(1100);
  KEXPECT_EQ(alarm_runs, 2);
}

}  // namespace
}  // namespace zelvo
