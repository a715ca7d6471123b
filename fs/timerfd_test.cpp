// timerfd through its system calls on the test clock: one-shot and
// periodic expiry counts, disarming with the old setting reported, the
// argument checks, and cancellation of absolute real-time timers by a
// change of the wall clock.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>
#include <zelvo/timerfd.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

s32 arm_timerfd(s32 fd, s32 value_ms, s32 interval_ms, u32 flags = 0, itimerspec* old = nullptr) {
  itimerspec spec = setting(value_ms, interval_ms);
  return sys_timerfd_settime(fd, flags, uaddr(&spec), old ? uaddr(old) : 0);
}

u64 expirations(s32 fd) {
  u64 v = 0;
  s32 n = read_bytes(fd, &v, sizeof v);
  return n == 8 ? v : static_cast<u64>(static_cast<s64>(n));
}

KTEST(timerfd, counts_one_shot_and_periodic_expiries) {
  timers_fixture clock;
  fds_fixture fx;
  s32 fd = sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  KASSERT(fd >= 0);
  // Disarmed: nothing to read.
  KEXPECT_EQ(expirations(fd), static_cast<u64>(-EAGAIN));
  KEXPECT_EQ(arm_timerfd(fd, 10, 0), 0);
  ticks(5);
  KEXPECT_EQ(poll_now(fd, POLLIN), 0);
  ticks(6);
  KEXPECT_EQ(poll_now(fd, POLLIN), static_cast<s32>(POLLIN));
  KEXPECT_EQ(expirations(fd), 1u);
  KEXPECT_EQ(expirations(fd), static_cast<u64>(-EAGAIN));

  // Five periods pass before the read: all are counted, and the timer is
  // armed for the next one.
  KEXPECT_EQ(arm_timerfd(fd, 10, 10), 0);
  ticks(51);
  KEXPECT_EQ(expirations(fd), 5u);
  itimerspec cur;
  KEXPECT_EQ(sys_timerfd_gettime(fd, uaddr(&cur)), 0);
  KEXPECT(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 8 * NSEC_PER_MSEC &&
          cur.it_value.tv_nsec <= 10 * NSEC_PER_MSEC);
  KEXPECT_EQ(cur.it_interval.tv_nsec, 10 * NSEC_PER_MSEC);

  // A zero value disarms and reports what was set.
  itimerspec old;
  ticks(4);
  KEXPECT_EQ(arm_timerfd(fd, 0, 0, 0, &old), 0);
  KEXPECT(old.it_value.tv_sec == 0 && old.it_value.tv_nsec > 4 * NSEC_PER_MSEC &&
          old.it_value.tv_nsec <= 6 * NSEC_PER_MSEC);
  KEXPECT_EQ(old.it_interval.tv_nsec, 10 * NSEC_PER_MSEC);
  ticks(30);
  KEXPECT_EQ(expirations(fd), static_cast<u64>(-EAGAIN));
  char name[64];
  KEXPECT_STREQ(link_name(fd, name, sizeof name), "anon_inode:[timerfd]");
}

KTEST(timerfd, refuses_bad_arguments) {
  timers_fixture clock;
  fds_fixture fx;
  KEXPECT_EQ(sys_timerfd_create(CLOCK_BOOTTIME, 0), -EINVAL);
  KEXPECT_EQ(sys_timerfd_create(CLOCK_MONOTONIC, 0x1), -EINVAL);
  s32 fd = sys_timerfd_create(CLOCK_REALTIME, 0);
  KASSERT(fd >= 0);
  itimerspec bad = {{0, 0}, {0, static_cast<s32>(NSEC_PER_SEC)}};
  KEXPECT_EQ(sys_timerfd_settime(fd, 0, uaddr(&bad), 0), -EINVAL);
  bad = {{-1, 0}, {1, 0}};
  KEXPECT_EQ(sys_timerfd_settime(fd, 0, uaddr(&bad), 0), -EINVAL);
  KEXPECT_EQ(arm_timerfd(fd, 10, 0, 4), -EINVAL);
  test_pipe p;
  KEXPECT_EQ(arm_timerfd(p.r(), 10, 0), -EINVAL);
  KEXPECT_EQ(arm_timerfd(30, 10, 0), -EBADF);
  u64 v;
  KEXPECT_EQ(read_bytes(fd, &v, 4), -EINVAL);
}

KTEST(timerfd, wall_clock_change_cancels_absolute_real_time_timers) {
  timers_fixture clock;
  fds_fixture fx;
  s32 fd = sys_timerfd_create(CLOCK_REALTIME, 0);
  KASSERT(fd >= 0);
  s32 got = 0;
  int round = 0;
  KEXPECT(run_with_fds(
      [&] {
        itimerspec spec = {{0, 0}, {1000000, 0}};  // far in the future
        KEXPECT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, uaddr(&spec), 0), 0);
        u64 v;
        got = read_bytes(fd, &v, sizeof v);
      },
      1000,
      [&] {
        if (++round == 3) {
          timespec now = {5000, 0};
          do_sys_settimeofday(&now, nullptr);
        }
      }));
  KEXPECT_EQ(got, -ECANCELED);

  // Armed again after a change it has not seen: refused, old value untouched.
  itimerspec spec = {{0, 0}, {1000000, 0}};
  KEXPECT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, uaddr(&spec), 0), 0);
  timespec later = {6000, 0};
  KEXPECT_EQ(do_sys_settimeofday(&later, nullptr), 0);
  KEXPECT_EQ(poll_now(fd, POLLIN), static_cast<s32>(POLLIN));
  itimerspec old;
  memset(&old, 0x5a, sizeof old);
  KEXPECT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, uaddr(&spec), uaddr(&old)),
             -ECANCELED);
  KEXPECT_EQ(old.it_value.tv_sec, 0x5a5a5a5a);
}

}  // namespace
}  // namespace zelvo
