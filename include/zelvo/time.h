// Time values of the system-call interface (timespec, timeval, time zone),
// their arithmetic, and the calendar conversion of seconds.
#pragma once

#include <zelvo/ktime.h>
#include <zelvo/types.h>

namespace zelvo {

struct timespec {
  s32 tv_sec;
  s32 tv_nsec;
};
static_assert(sizeof(timespec) == 8);

struct timeval {
  s32 tv_sec;
  s32 tv_usec;
};
static_assert(sizeof(timeval) == 8);

struct timezone {
  s32 tz_minuteswest;
  s32 tz_dsttime;
};
static_assert(sizeof(timezone) == 8);

// The system's time zone, as settimeofday last set it.
extern timezone sys_tz;
// Set when the first zone given to settimeofday moved the clock to local time.
extern int persistent_clock_is_local;

inline bool timespec_equal(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
// Negative, zero or positive as a is before, at or after b.
inline int timespec_compare(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  return a.tv_nsec - b.tv_nsec;
}
// Seconds not negative and nanoseconds below one second.
inline bool timespec_valid(const timespec& ts) {
  return ts.tv_sec >= 0 && static_cast<u32>(ts.tv_nsec) < NSEC_PER_SEC;
}
// Valid and not at the last second the seconds can hold.
inline bool timespec_valid_strict(const timespec& ts) { return timespec_valid(ts) && ts.tv_sec != 0x7fffffff; }

inline s64 timespec_to_ns(const timespec& ts) { return static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec; }
inline ktime_t timespec_to_ktime(const timespec& ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
inline timespec ktime_to_timespec(ktime_t kt) { return timespec{kt.sec, kt.nsec}; }
inline timeval ktime_to_timeval(ktime_t kt) { return timeval{kt.sec, kt.nsec / 1000}; }

// Moves whole seconds between the two parts until the nanoseconds lie in
// [0, 1e9).
void set_normalized_timespec(timespec* ts, s32 sec, s64 nsec);
timespec timespec_add(const timespec& a, const timespec& b);
timespec timespec_sub(const timespec& a, const timespec& b);
// The normalised sum; seconds saturate at 0x7fffffff on overflow.
timespec timespec_add_safe(const timespec& a, const timespec& b);
// ts cut down to a granularity in nanoseconds.
timespec timespec_trunc(timespec ts, u32 gran);
timespec ns_to_timespec(s64 nsec);
timeval ns_to_timeval(s64 nsec);
// Adds ns nanoseconds, normalising by repeated subtraction.
void timespec_add_ns(timespec* ts, u64 ns);

u32 timespec_to_jiffies(const timespec& ts);
void jiffies_to_timespec(u32 j, timespec* ts);
u32 timeval_to_jiffies(const timeval& tv);
void jiffies_to_timeval(u32 j, timeval* tv);

// Whether the caller may set the clock to ts and the zone to tz (either
// may be null): 0 or a negative error.
int cap_settime(const timespec* ts, const timezone* tz);

// Sets the wall clock and/or the time zone, after the right to do so was
// checked; either may be null. 0 or a negative error.
int do_sys_settimeofday(const timespec* tv, const timezone* tz);

// A broken-down calendar time.
struct tm {
  s32 tm_sec;   // 0-59
  s32 tm_min;   // 0-59
  s32 tm_hour;  // 0-23
  s32 tm_mday;  // 1-31
  s32 tm_mon;   // 0-11
  s32 tm_year;  // years since 1900
  s32 tm_wday;  // 0 = Sunday
  s32 tm_yday;  // 0-365
};

// Days before each month and, last, the year's length: common, leap year.
extern const u16 __mon_yday[2][13];

// The calendar time of totalsecs + offset seconds since 1970-01-01.
void time_to_tm(s32 totalsecs, s32 offset, tm* result);

}  // namespace zelvo
