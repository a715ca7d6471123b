// The in-kernel alarms: forwarding an expiry by intervals, and an alarm
// whose function asks to run again at a later expiry.
#include "posix_timers_ktest.h"

#include <zelvo/platform_device.h>

#include "../../drivers/base/ktest_base.h"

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

namespace zelvo {
namespace {

KTEST(alarmtimer, platform_device_is_bound_to_its_driver) {
  ktest::timers_fixture fixture;
  ktest::driver_model_up();
  alarmtimer_init();
  platform_device* pdev = platform_device_find("alarmtimer", -1);
  KASSERT(pdev != nullptr);
  KASSERT(pdev->dev.driver != nullptr);
  KEXPECT_STREQ(pdev->dev.driver->name, "alarmtimer");
  platform_driver* drv = to_platform_driver(pdev->dev.driver);
  KASSERT(drv->suspend != nullptr);
  KEXPECT_EQ(drv->suspend(pdev, 0), 0);
  KEXPECT(drv->probe == nullptr && drv->remove == nullptr);
  // A second start finds the device and leaves everything as it is.
  KEXPECT_EQ(alarmtimer_init(), 0);
  platform_device* again = platform_device_find("alarmtimer", -1);
  KEXPECT(again == pdev);
}

}  // namespace
}  // namespace zelvo
