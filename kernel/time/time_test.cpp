#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktime.h>
#include <zelvo/time.h>

namespace zelvo {

KTEST(time_conv, jiffies_and_clock_t) {
  KEXPECT_EQ(msecs_to_jiffies(0xffffffffu), 0x3ffffffeu);
  KEXPECT_EQ(usecs_to_jiffies(1), 1u);
  KEXPECT_EQ(usecs_to_jiffies(1000), 1u);
  KEXPECT_EQ(usecs_to_jiffies(1001), 2u);
  KEXPECT_EQ(clock_t_to_jiffies(429496728), 4294967280u);
  KEXPECT_EQ(clock_t_to_jiffies(429496729), 0xffffffffu);
  KEXPECT_EQ(jiffies_to_clock_t(1234), 123u);
  KEXPECT_EQ(nsecs_to_jiffies(5999999), 5u);
}

KTEST(time_conv, timespec_and_timeval_to_jiffies) {
  struct {
    timespec ts;
    u32 j;
  } ts_cases[] = {{{0, 1}, 1}, {{0, 1000000}, 1}, {{1, 0}, 1000}, {{1073741, 0}, 1073741000}, {{-1, 0}, 1073741000}};
  for (auto& c : ts_cases) KEXPECT_EQ(timespec_to_jiffies(c.ts), c.j);
  struct {
    timeval tv;
    u32 j;
  } tv_cases[] = {{{0, 0}, 0}, {{0, 1}, 1}, {{0, 1000}, 2}, {{0, 999999}, 1000}, {{2000000, 0}, 1073741000}};
  for (auto& c : tv_cases) KEXPECT_EQ(timeval_to_jiffies(c.tv), c.j);
  timespec ts;
  jiffies_to_timespec(2500, &ts);
  KEXPECT_EQ(ts.tv_sec, 2);
  KEXPECT_EQ(ts.tv_nsec, 500000000);
}

KTEST(time_conv, timespec_arithmetic) {
  timespec ts = ns_to_timespec(-1);
  KEXPECT_EQ(ts.tv_sec, -1);
  KEXPECT_EQ(ts.tv_nsec, 999999999);
  ts = timespec_add_safe({0x7ffffff0, 500000000}, {0x20, 600000000});
  KEXPECT_EQ(ts.tv_sec, 0x7fffffff);
  KEXPECT_EQ(ts.tv_nsec, 100000000);
  struct {
    u32 gran;
    s32 nsec;
  } trunc[] = {{1, 123456789}, {1000000, 123456789}, {1000000000, 0}, {2000000000, 0}, {10000000, 120000000}};
  for (auto& c : trunc) KEXPECT_EQ(timespec_trunc({5, 123456789}, c.gran).tv_nsec, c.nsec);
  set_normalized_timespec(&ts, 3, -1500000000);
  KEXPECT_EQ(ts.tv_sec, 1);
  KEXPECT_EQ(ts.tv_nsec, 500000000);
}

KTEST(time_conv, mktime_and_time_to_tm) {
  KEXPECT_EQ(mktime(1970, 1, 1, 0, 0, 0), 0u);
  KEXPECT_EQ(mktime(2000, 3, 1, 0, 0, 0), 951868800u);
  struct {
    s32 secs, offset;
    s32 year, mon, mday, hour, min, sec, wday, yday;
  } cases[] = {
      {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
      {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},  // 2000-02-29, leap day of a 400-year
      {-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
      {0, -3600, 69, 11, 31, 23, 0, 0, 3, 364},
  };
  for (auto& c : cases) {
    tm t;
    time_to_tm(c.secs, c.offset, &t);
    KEXPECT_EQ(t.tm_year, c.year);
    KEXPECT_EQ(t.tm_mon, c.mon);
    KEXPECT_EQ(t.tm_mday, c.mday);
    KEXPECT_EQ(t.tm_hour, c.hour);
    KEXPECT_EQ(t.tm_min, c.min);
    KEXPECT_EQ(t.tm_sec, c.sec);
    KEXPECT_EQ(t.tm_wday, c.wday);
    KEXPECT_EQ(t.tm_yday, c.yday);
  }
}

KTEST(time_conv, ktime_arithmetic) {
  ktime_t r = ktime_add_safe(ktime_set(0x7fffffff, 0), ktime_set(1, 0));
  KEXPECT_EQ(r.sec, 0x7fffffff);
  KEXPECT_EQ(r.nsec, 0);
  KEXPECT(ktime_equal(ktime_add_ns(ktime_set(1, 0), 1ull << 63), KTIME_MAX));
  r = ktime_sub_ns(ktime_set(5, 100), 200);
  KEXPECT_EQ(r.sec, 4);
  KEXPECT_EQ(r.nsec, 999999900);
  r = ktime_add(ktime_set(1, 600000000), ktime_set(2, 700000000));
  KEXPECT_EQ(r.sec, 4);
  KEXPECT_EQ(r.nsec, 300000000);
  r = ktime_add_ns(ktime_set(1, 999999999), 3000000001ull);
  KEXPECT_EQ(r.sec, 5);
  KEXPECT_EQ(r.nsec, 0);
  KEXPECT_EQ(ktime_divns(ktime_set(10, 0), 3000000000ll), 3u);
  KEXPECT_EQ(ktime_divns(ktime_set(2, 500000000), 1000000000), 2u);
}

}  // namespace zelvo
