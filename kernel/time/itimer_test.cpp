// The interval timers: the real-time one on an hrtimer with its reload at
// delivery, the CPU-time ones from the tick, and alarm's rounding.
#include "posix_timers_ktest.h"

#include <zelvo/errno.h>

namespace zelvo {
namespace {

using namespace ktest;

itimerval itv(s32 value_sec, s32 value_usec, s32 interval_sec = 0, s32 interval_usec = 0) {
  return itimerval{{interval_sec, interval_usec}, {value_sec, value_usec}};
}

KTEST(itimer, real_timer_signals_and_reloads_at_delivery) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGALRM);
    itimerval set = itv(0, 10000, 0, 10000), cur;
    KEXPECT_EQ(sys_setitimer(ITIMER_REAL, uaddr(&set), 0), 0);
    ticks(10, false);
    // Overdue but still queued: 1 us left.
    KEXPECT_EQ(sys_getitimer(ITIMER_REAL, uaddr(&cur)), 0);
    KEXPECT_EQ(cur.it_value.tv_usec, 1);
    KEXPECT_EQ(cur.it_interval.tv_usec, 10000);
    ticks(1);
    // Fired, signal not yet taken: not active, so 0.
    KEXPECT_EQ(sys_getitimer(ITIMER_REAL, uaddr(&cur)), 0);
    KEXPECT_EQ(cur.it_value.tv_usec, 0);
    ticks(25);
    siginfo info;
    KEXPECT_EQ(take(&info), SIGALRM);
    // Taking it re-armed the timer past the periods it missed.
    KEXPECT_EQ(sys_getitimer(ITIMER_REAL, uaddr(&cur)), 0);
    KEXPECT_EQ(cur.it_value.tv_usec, 4000);
    ticks(5);
    KEXPECT_EQ(take(&info), SIGALRM);

    // A zero value disarms and drops the interval.
    set = itv(0, 0, 1, 0);
    itimerval old;
    KEXPECT_EQ(sys_setitimer(ITIMER_REAL, uaddr(&set), uaddr(&old)), 0);
    KEXPECT_EQ(old.it_interval.tv_usec, 10000);
    KEXPECT_EQ(sys_getitimer(ITIMER_REAL, uaddr(&cur)), 0);
    KEXPECT_EQ(cur.it_interval.tv_sec | cur.it_interval.tv_usec | cur.it_value.tv_sec | cur.it_value.tv_usec, 0);
    ticks(50);
    KEXPECT_EQ(take(&info), 0);

    set = itv(0, 1000000);
    KEXPECT_EQ(sys_setitimer(ITIMER_REAL, uaddr(&set), 0), -EINVAL);
    set = itv(-1, 0);
    KEXPECT_EQ(sys_setitimer(ITIMER_PROF, uaddr(&set), 0), -EINVAL);
    set = itv(1, 0);
    KEXPECT_EQ(sys_setitimer(3, uaddr(&set), 0), -EINVAL);
    KEXPECT_EQ(sys_getitimer(3, uaddr(&cur)), -EINVAL);
  }));
}

KTEST(itimer, alarm_rounds_what_was_left) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    struct {
      s32 sec, usec;
      u32 reported;
    } cases[] = {{0, 400000, 1}, {2, 500000, 3}, {2, 400000, 2}, {0, 0, 0}};
    for (const auto& c : cases) {
      itimerval set = itv(c.sec, c.usec);
      KEXPECT_EQ(do_setitimer(ITIMER_REAL, &set, nullptr), 0);
      KEXPECT_EQ(static_cast<u32>(sys_alarm(0)), c.reported);
    }
    KEXPECT_EQ(sys_alarm(0xffffffffu), 0);
    itimerval cur;
    KEXPECT_EQ(do_getitimer(ITIMER_REAL, &cur), 0);
    KEXPECT_EQ(cur.it_value.tv_sec, 0x7fffffff);
    KEXPECT_EQ(sys_alarm(0), 0x7fffffff);
  }));
}

// CPU-time interval timers count from the next jiffy and fire from the
// tick against the process's CPU time.
KTEST(itimer, cpu_time_timers_fire_from_the_tick) {
  timers_fixture fixture;
  KASSERT(run_in_thread([] {
    catch_signal(SIGVTALRM);
    catch_signal(SIGPROF);
    itimerval set = itv(0, 1), cur;
    KEXPECT_EQ(sys_setitimer(ITIMER_VIRTUAL, uaddr(&set), 0), 0);
    KEXPECT_EQ(sys_getitimer(ITIMER_VIRTUAL, uaddr(&cur)), 0);
    KEXPECT_EQ(cur.it_value.tv_sec, 0);
    KEXPECT_EQ(cur.it_value.tv_usec, 2000);  // 1 us rounds up to a jiffy, plus the one under way
    cpu_ticks(5);  // system time: no user time passes
    siginfo info;
    KEXPECT_EQ(take(&info), 0);
    cpu_ticks(1, true);
    KEXPECT_EQ(take(&info), 0);
    cpu_ticks(1, true);
    KEXPECT_EQ(take(&info), SIGVTALRM);
    KEXPECT_EQ(sys_getitimer(ITIMER_VIRTUAL, uaddr(&cur)), 0);
    KEXPECT_EQ(cur.it_value.tv_usec, 0);  // one-shot: disarmed

    // A periodic PROF timer of 1.5 ms: alternately 2 and 1 jiffies, so the
    // rounding does not add up.
    set = itv(0, 1500, 0, 1500);
    KEXPECT_EQ(sys_setitimer(ITIMER_PROF, uaddr(&set), 0), 0);
    int fired = 0;
    for (int i = 0; i < 32; ++i) {
      cpu_ticks(1);
      while (take(&info) == SIGPROF) ++fired;
    }
    KEXPECT_EQ(fired, 20);  // at 3, 5, 6, 8, 9, ... 30, 32
    itimerval old;
    set = itv(0, 0);
    KEXPECT_EQ(sys_setitimer(ITIMER_PROF, uaddr(&set), uaddr(&old)), 0);
    KEXPECT_EQ(old.it_interval.tv_usec, 2000);
  }));
}

}  // namespace
}  // namespace zelvo
