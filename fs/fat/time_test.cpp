// FAT dates and times against seconds since 1970: the edges of the range
// the fields hold, leap years, and zero fields.
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "fat.h"

namespace zelvo {
namespace {

// A volume whose times are in UTC.
fat_volume* utc_volume() {
  static fat_volume v;
  v.options.tz_set = 1;
  v.options.time_offset = 0;
  return &v;
}

constexpr u16 fat_date(int y, int m, int d) { return static_cast<u16>((y - 1980) << 9 | m << 5 | d); }
constexpr u16 fat_time(int h, int m, int s) { return static_cast<u16>(h << 11 | m << 5 | s / 2); }

KTEST(fat_time, fields_to_seconds) {
  static const struct {
    u16 time, date;
    u8 cs;
    s32 sec, nsec;
  } cases[] = {
      {0, 0, 0, 315532800, 0},                                  // date 0 reads as 1980-01-01
      {0, fat_date(1980, 0, 1), 0, 315532800, 0},               // month 0 reads as January
      {fat_time(12, 34, 56), fat_date(2020, 9, 13), 0, 1600000496, 0},
      {fat_time(0, 0, 0), fat_date(2000, 3, 1), 0, 951868800, 0},  // after a leap day
      {fat_time(0, 0, 0), fat_date(2100, 3, 1), 0, static_cast<s32>(4107542400LL - 0x100000000LL), 0},
      {fat_time(10, 0, 0), fat_date(2020, 1, 1), 199, 1577872801, 990000000},
  };
  for (const auto& c : cases) {
    timespec ts;
    fat_time_fat2unix(utc_volume(), &ts, c.time, c.date, c.cs);
    KEXPECT_EQ(ts.tv_sec, c.sec);
    KEXPECT_EQ(ts.tv_nsec, c.nsec);
  }
}

KTEST(fat_time, leap_years_2100_and_2104) {
  // 2100-03-01 minus 2100-02-28 is one day; 2104-03-01 minus 2104-02-28 two.
  timespec a, b;
  fat_time_fat2unix(utc_volume(), &a, 0, fat_date(2100, 2, 28), 0);
  fat_time_fat2unix(utc_volume(), &b, 0, fat_date(2100, 3, 1), 0);
  KEXPECT_EQ(static_cast<u32>(b.tv_sec - a.tv_sec), 86400u);
  fat_time_fat2unix(utc_volume(), &a, 0, fat_date(2104, 2, 28), 0);
  fat_time_fat2unix(utc_volume(), &b, 0, fat_date(2104, 3, 1), 0);
  KEXPECT_EQ(static_cast<u32>(b.tv_sec - a.tv_sec), 2 * 86400u);
}

KTEST(fat_time, seconds_to_fields_clamp_to_the_range) {
  static const struct {
    s32 sec, nsec;
    u16 time, date;
    u8 cs;
  } cases[] = {
      {0, 0, 0, fat_date(1980, 1, 1), 0},  // before 1980
      {1600000497, 250000000, fat_time(12, 34, 56), fat_date(2020, 9, 13), 125},
      {315532800, 0, 0, fat_date(1980, 1, 1), 0},
  };
  for (const auto& c : cases) {
    timespec ts = {c.sec, c.nsec};
    u16 time, date;
    u8 cs;
    fat_time_unix2fat(utc_volume(), &ts, &time, &date, &cs);
    KEXPECT_EQ(time, c.time);
    KEXPECT_EQ(date, c.date);
    KEXPECT_EQ(cs, c.cs);
  }
  fat_volume* v = utc_volume();
  u16 time, date;
  u8 cs;
  // The offset moves local time: 60 minutes east shows an hour later.
  v->options.time_offset = 60;
  timespec noon = {1600000000 - (1600000000 % 86400) + 12 * 3600, 0};
  fat_time_unix2fat(v, &noon, &time, &date, &cs);
  v->options.time_offset = 0;
  KEXPECT_EQ(time, fat_time(13, 0, 0));
}

}  // namespace
}  // namespace zelvo
