// Calendar conversion for real-time clocks.
#pragma once

#include <zelvo/ktime.h>
#include <zelvo/types.h>

namespace zelvo {

// A broken-down time, field for field as ISO C's struct tm.
struct rtc_time {
  s32 tm_sec;
  s32 tm_min;
  s32 tm_hour;
  s32 tm_mday;
  s32 tm_mon;   // January = 0
  s32 tm_year;  // years since 1900
  s32 tm_wday;  // Sunday = 0
  s32 tm_yday;
  s32 tm_isdst;
};
static_assert(sizeof(rtc_time) == 36);

extern const u8 rtc_days_in_month[12];
extern const u16 rtc_ydays[2][13];

int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time_to_tm(u32 time, rtc_time* tm);
int rtc_tm_to_time(const rtc_time* tm, u32* time);
int rtc_valid_tm(const rtc_time* tm);
ktime_t rtc_tm_to_ktime(rtc_time tm);
rtc_time rtc_ktime_to_tm(ktime_t kt);

}  // namespace zelvo
