// FAT dates and times (local time in two-second steps, 1980 to 2107) and
// seconds since 1970.
#include "fat.h"

#include <zelvo/time.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

constexpr u32 SECS_PER_MIN = 60;
constexpr u32 SECS_PER_HOUR = 3600;
constexpr u32 SECS_PER_DAY = 86400;
// Days from 1970-01-01 to 1980-01-01.
constexpr u32 DAYS_DELTA = 365 * 10 + 2;
constexpr u32 YEAR_2100 = 120;

// Days before each month (1-12); 13 to 15 count nothing.
constexpr u16 days_in_year[16] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};

bool is_leap_year(u32 y) { return (y & 3) == 0 && y != YEAR_2100; }

// Seconds east of UTC that local FAT times are in.
s32 fat_tz_offset(const fat_volume* v) {
  if (v->options.tz_set) return v->options.time_offset * static_cast<s32>(SECS_PER_MIN);
  return -sys_tz.tz_minuteswest * static_cast<s32>(SECS_PER_MIN);
}

}  // namespace

void fat_time_fat2unix(fat_volume* v, timespec* ts, u16 time, u16 date, u8 time_cs) {
  u32 year = date >> 9;
  u32 month = (date >> 5) & 0xF;
  if (!month) month = 1;
  u32 day = (date & 0x1F);
  day = (day ? day : 1) - 1;
  u32 leap_day = (year + 3) / 4;
  if (year > YEAR_2100) leap_day--;
  if (is_leap_year(year) && month > 2) leap_day++;
  s64 second = (time & 0x1F) << 1;
  second += ((time >> 5) & 0x3F) * SECS_PER_MIN;
  second += static_cast<s64>(time >> 11) * SECS_PER_HOUR;
  second += static_cast<s64>(year * 365 + leap_day + days_in_year[month] + day + DAYS_DELTA) * SECS_PER_DAY;
  second -= fat_tz_offset(v);
  if (time_cs) {
    ts->tv_sec = static_cast<decltype(ts->tv_sec)>(second + time_cs / 100);
    ts->tv_nsec = (time_cs % 100) * 10000000;
  } else {
    ts->tv_sec = static_cast<decltype(ts->tv_sec)>(second);
    ts->tv_nsec = 0;
  }
}

void fat_time_unix2fat(fat_volume* v, const timespec* ts, u16* time, u16* date, u8* time_cs) {
  tm t;
  time_to_tm(static_cast<s32>(ts->tv_sec), fat_tz_offset(v), &t);
  // Years the fields cannot hold become the first or last moment they can.
  if (t.tm_year < 1980 - 1900) {
    *time = 0;
    *date = (0 << 9) | (1 << 5) | 1;
    if (time_cs) *time_cs = 0;
    return;
  }
  if (t.tm_year > 2107 - 1900) {
    *time = (23 << 11) | (59 << 5) | 29;
    *date = static_cast<u16>((127 << 9) | (12 << 5) | 31);
    if (time_cs) *time_cs = 199;
    return;
  }
  *time = static_cast<u16>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec >> 1));
  *date = static_cast<u16>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  if (time_cs) *time_cs = static_cast<u8>((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000);
}

timespec fat_now_sec() {
  timespec ts = current_kernel_time();
  ts.tv_nsec = 0;
  return ts;
}

}  // namespace zelvo
