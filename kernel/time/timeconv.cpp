// Seconds since 1970 to a broken-down calendar time.
#include <zelvo/time.h>

namespace zelvo {

const u16 __mon_yday[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

namespace {

constexpr s32 SECS_PER_HOUR = 60 * 60;
constexpr s32 SECS_PER_DAY = SECS_PER_HOUR * 24;

bool is_leap(s64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Division rounding toward minus infinity.
s64 math_div(s64 a, s64 b) { return a / b - (a % b < 0); }

// Leap years from year 0 through the end of year y.
s64 leaps_thru_end_of(s64 y) { return math_div(y, 4) - math_div(y, 100) + math_div(y, 400); }

}  // namespace

void time_to_tm(s32 totalsecs, s32 offset, tm* result) {
  s64 days = totalsecs / SECS_PER_DAY;
  s64 rem = totalsecs % SECS_PER_DAY;
  rem += offset;
  while (rem < 0) {
    rem += SECS_PER_DAY;
    --days;
  }
  while (rem >= SECS_PER_DAY) {
    rem -= SECS_PER_DAY;
    ++days;
  }
  result->tm_hour = static_cast<s32>(rem / SECS_PER_HOUR);
  rem %= SECS_PER_HOUR;
  result->tm_min = static_cast<s32>(rem / 60);
  result->tm_sec = static_cast<s32>(rem % 60);

  // January 1, 1970 was a Thursday.
  result->tm_wday = static_cast<s32>((4 + days) % 7);
  if (result->tm_wday < 0) result->tm_wday += 7;

  s64 y = 1970;
  while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
    s64 yg = y + math_div(days, 365);
    days -= (yg - y) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(y - 1);
    y = yg;
  }
  result->tm_year = static_cast<s32>(y - 1900);
  result->tm_yday = static_cast<s32>(days);

  const u16* ip = __mon_yday[is_leap(y)];
  int m = 11;
  while (days < ip[m]) --m;
  result->tm_mon = m;
  result->tm_mday = static_cast<s32>(days - ip[m] + 1);
}

}  // namespace zelvo
