#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/rtc.h>

namespace zelvo {
namespace {

struct broken_down {
  u32 time;
  s32 year, mon, mday, hour, min, sec, wday, yday;
};

KTEST(rtc, seconds_to_broken_down_time) {
  const broken_down cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4, 1},
      {86399, 70, 0, 1, 23, 59, 59, 4, 1},
      {951782400, 100, 1, 29, 0, 0, 0, 2, 60},    // 2000-02-29, a leap day
      {978220800, 100, 11, 31, 0, 0, 0, 0, 366},  // 2000-12-31, last day of a leap year
      {0xFFFFFFFF, 206, 1, 7, 6, 28, 15, 0, 38},  // 2106-02-07 06:28:15
  };
  for (const auto& c : cases) {
    rtc_time tm;
    rtc_time_to_tm(c.time, &tm);
    KEXPECT_EQ(tm.tm_year, c.year);
    KEXPECT_EQ(tm.tm_mon, c.mon);
    KEXPECT_EQ(tm.tm_mday, c.mday);
    KEXPECT_EQ(tm.tm_hour, c.hour);
    KEXPECT_EQ(tm.tm_min, c.min);
    KEXPECT_EQ(tm.tm_sec, c.sec);
    KEXPECT_EQ(tm.tm_wday, c.wday);
    KEXPECT_EQ(tm.tm_yday, c.yday);
    KEXPECT_EQ(tm.tm_isdst, 0);
    u32 back = 1;
    KEXPECT_EQ(rtc_tm_to_time(&tm, &back), 0);
    KEXPECT_EQ(back, c.time);
  }
}

KTEST(rtc, month_and_year_days) {
  KEXPECT_EQ(rtc_month_days(1, 1900), 28);
  KEXPECT_EQ(rtc_month_days(1, 2000), 29);
  KEXPECT_EQ(rtc_month_days(1, 2100), 28);
  KEXPECT_EQ(rtc_month_days(1, 2400), 29);
  KEXPECT_EQ(rtc_month_days(3, 2013), 30);
  KEXPECT_EQ(rtc_year_days(1, 0, 2013), 0);
  KEXPECT_EQ(rtc_year_days(31, 11, 2000), 365);
  KEXPECT_EQ(rtc_year_days(1, 2, 2001), 59);
}

KTEST(rtc, validity) {
  struct {
    s32 year, mon, mday, hour, min, sec;
    int expect;
  } cases[] = {
      {69, 0, 1, 0, 0, 0, -EINVAL},  {70, 0, 1, 0, 0, 0, 0},        {100, 0, 1, 0, 0, 60, -EINVAL},
      {100, 0, 1, 0, 0, -1, -EINVAL}, {100, 0, 1, 24, 0, 0, -EINVAL}, {100, 0, 1, 0, 60, 0, -EINVAL},
      {100, 0, 0, 0, 0, 0, -EINVAL},  {100, 3, 31, 0, 0, 0, -EINVAL}, {200, 1, 29, 0, 0, 0, -EINVAL},
      {100, 1, 29, 0, 0, 0, 0},       {100, 12, 1, 0, 0, 0, -EINVAL}, {100, -1, 1, 0, 0, 0, -EINVAL},
      {1000, 11, 31, 23, 59, 59, 0},
  };
  for (const auto& c : cases) {
    rtc_time tm{c.sec, c.min, c.hour, c.mday, c.mon, c.year, 0, 0, 0};
    KEXPECT_EQ(rtc_valid_tm(&tm), c.expect);
  }
}

KTEST(rtc, ktime_conversions_round_nanoseconds_up) {
  rtc_time tm = rtc_ktime_to_tm(ktime_set(10, 1));
  KEXPECT_EQ(tm.tm_sec, 11);
  tm = rtc_ktime_to_tm(ktime_set(10, 0));
  KEXPECT_EQ(tm.tm_sec, 10);
  ktime_t kt = rtc_tm_to_ktime(rtc_time{0, 0, 0, 29, 1, 100, 0, 0, 0});
  KEXPECT_EQ(kt.sec, 951782400);
  KEXPECT_EQ(kt.nsec, 0);
}

}  // namespace
}  // namespace zelvo
