// Conversions between seconds since 1970 and broken-down Gregorian time.
#include <zelvo/errno.h>
#include <zelvo/rtc.h>

namespace zelvo {

const u8 rtc_days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

const u16 rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

namespace {

bool is_leap_year(unsigned int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Leap years from year 1 through the end of year y.
s32 leaps_thru_end_of(s32 y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

int rtc_month_days(unsigned int month, unsigned int year) {
  return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year) {
  return rtc_ydays[is_leap_year(year)][month] + static_cast<int>(day) - 1;
}

void rtc_time_to_tm(u32 time, rtc_time* tm) {
  u32 days = time / 86400;
  u32 secs = time - days * 86400;
  tm->tm_wday = static_cast<s32>((days + 4) % 7);

  s32 year = 1970 + static_cast<s32>(days / 365);
  s32 day = static_cast<s32>(days) - ((year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969));
  if (day < 0) {
    year -= 1;
    day += 365 + is_leap_year(static_cast<unsigned int>(year));
  }
  tm->tm_year = year - 1900;
  tm->tm_yday = day + 1;

  int month = 0;
  for (; month < 11; ++month) {
    int len = rtc_month_days(static_cast<unsigned int>(month), static_cast<unsigned int>(year));
    if (day - len < 0) break;
    day -= len;
  }
  tm->tm_mon = month;
  tm->tm_mday = day + 1;

  tm->tm_hour = static_cast<s32>(secs / 3600);
  secs -= static_cast<u32>(tm->tm_hour) * 3600;
  tm->tm_min = static_cast<s32>(secs / 60);
  tm->tm_sec = static_cast<s32>(secs - static_cast<u32>(tm->tm_min) * 60);
  tm->tm_isdst = 0;
}

int rtc_tm_to_time(const rtc_time* tm, u32* time) {
  *time = mktime(static_cast<u32>(tm->tm_year + 1900), static_cast<u32>(tm->tm_mon + 1),
                 static_cast<u32>(tm->tm_mday), static_cast<u32>(tm->tm_hour),
                 static_cast<u32>(tm->tm_min), static_cast<u32>(tm->tm_sec));
  return 0;
}

int rtc_valid_tm(const rtc_time* tm) {
  if (tm->tm_year < 70 || static_cast<u32>(tm->tm_mon) >= 12 || tm->tm_mday < 1 ||
      tm->tm_mday > rtc_month_days(static_cast<u32>(tm->tm_mon), static_cast<u32>(tm->tm_year) + 1900) ||
      static_cast<u32>(tm->tm_hour) >= 24 || static_cast<u32>(tm->tm_min) >= 60 ||
      static_cast<u32>(tm->tm_sec) >= 60)
    return -EINVAL;
  return 0;
}

ktime_t rtc_tm_to_ktime(rtc_time tm) {
  u32 time;
  rtc_tm_to_time(&tm, &time);
  return ktime_set(static_cast<s32>(time), 0);
}

rtc_time rtc_ktime_to_tm(ktime_t kt) {
  rtc_time tm;
  u32 secs = static_cast<u32>(kt.sec);
  if (kt.nsec) ++secs;  // round up to the next whole second
  rtc_time_to_tm(secs, &tm);
  return tm;
}

}  // namespace zelvo
