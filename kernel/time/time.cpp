// Conversions between jiffies, clock_t, nanoseconds, timespec and timeval,
// the timespec arithmetic, calendar dates to seconds, and the setting of
// the time of day with its time zone.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/math64.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

timezone sys_tz;
int persistent_clock_is_local;

namespace {
// The first zone ever given warps the clock to local time (see below).
int firsttime = 1;
// Seconds above which a timespec or timeval converts to the largest offset.
constexpr u32 MAX_SEC_IN_JIFFIES = 1073741;
}  // namespace

// Gauss' formula, counting months from March so that the leap day falls at
// the end of the year.
u32 mktime(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec) {
  if (static_cast<s32>(mon -= 2) <= 0) {
    mon += 12;
    year -= 1;
  }
  u32 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
  return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

void set_normalized_timespec(timespec* ts, s32 sec, s64 nsec) {
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<s32>(nsec);
}

timespec timespec_add(const timespec& a, const timespec& b) {
  timespec r;
  set_normalized_timespec(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
  return r;
}

timespec timespec_sub(const timespec& a, const timespec& b) {
  timespec r;
  set_normalized_timespec(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
  return r;
}

timespec timespec_add_safe(const timespec& a, const timespec& b) {
  timespec r;
  s32 sec = static_cast<s32>(static_cast<u32>(a.tv_sec) + static_cast<u32>(b.tv_sec));
  set_normalized_timespec(&r, sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
  if (r.tv_sec < a.tv_sec || r.tv_sec < b.tv_sec) r.tv_sec = 0x7fffffff;
  return r;
}

timespec timespec_trunc(timespec ts, u32 gran) {
  if (gran <= static_cast<u32>(NSEC_PER_MSEC)) return ts;
  if (gran == NSEC_PER_SEC) ts.tv_nsec = 0;
  else ts.tv_nsec -= static_cast<s32>(static_cast<u32>(ts.tv_nsec) % gran);
  return ts;
}

timespec ns_to_timespec(s64 nsec) {
  if (!nsec) return timespec{0, 0};
  s32 rem;
  s32 sec = static_cast<s32>(div_s64_rem(nsec, static_cast<s32>(NSEC_PER_SEC), &rem));
  if (rem < 0) {
    --sec;
    rem += static_cast<s32>(NSEC_PER_SEC);
  }
  return timespec{sec, rem};
}

timeval ns_to_timeval(s64 nsec) {
  timespec ts = ns_to_timespec(nsec);
  return timeval{ts.tv_sec, ts.tv_nsec / 1000};
}

void timespec_add_ns(timespec* ts, u64 ns) {
  u64 rem;
  ts->tv_sec += static_cast<s32>(iter_div_u64_rem(static_cast<u64>(ts->tv_nsec) + ns, NSEC_PER_SEC, &rem));
  ts->tv_nsec = static_cast<s32>(rem);
}

u32 timespec_to_jiffies(const timespec& ts) {
  u32 sec = static_cast<u32>(ts.tv_sec);
  if (sec >= MAX_SEC_IN_JIFFIES) return MAX_SEC_IN_JIFFIES * HZ;
  return sec * HZ + (static_cast<u32>(ts.tv_nsec) + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC;
}

void jiffies_to_timespec(u32 j, timespec* ts) {
  ts->tv_sec = static_cast<s32>(j / HZ);
  ts->tv_nsec = static_cast<s32>(j % HZ) * NSEC_PER_MSEC;
}

u32 timeval_to_jiffies(const timeval& tv) {
  u32 sec = static_cast<u32>(tv.tv_sec);
  if (sec >= MAX_SEC_IN_JIFFIES) return MAX_SEC_IN_JIFFIES * HZ;
  u32 j = sec * HZ;
  if (tv.tv_usec > 0) j += static_cast<u32>(tv.tv_usec) / 1000 + 1;
  return j;
}

void jiffies_to_timeval(u32 j, timeval* tv) {
  tv->tv_sec = static_cast<s32>(j / HZ);
  tv->tv_usec = static_cast<s32>(j % HZ) * 1000;
}

u32 jiffies_to_clock_t(u32 j) { return static_cast<u32>(static_cast<u64>(j) * 1000000 / 10000000); }

u64 jiffies_64_to_clock_t(u64 j) { return div64_u64(j * 1000000, 10000000); }

u32 clock_t_to_jiffies(u32 x) { return x >= 429496729u ? 0xffffffffu : x * 10; }

u64 nsec_to_clock_t(u64 ns) { return div64_u64(ns, 10000000); }

u64 nsecs_to_jiffies64(u64 ns) { return div64_u64(ns, NSEC_PER_MSEC); }

u32 nsecs_to_jiffies(u64 ns) { return static_cast<u32>(nsecs_to_jiffies64(ns)); }

int do_sys_settimeofday(const timespec* tv, const timezone* tz) {
  if (tv && !timespec_valid(*tv)) return -EINVAL;
  int error = cap_settime(tv, tz);
  if (error) return error;
  if (tz) {
    sys_tz = *tz;
    if (firsttime) {
      firsttime = 0;
      if (!tv) {
        // The clock ran in local time until now: move it to UTC.
        timespec now = current_kernel_time();
        if (tz->tz_minuteswest) persistent_clock_is_local = 1;
        now.tv_sec += tz->tz_minuteswest * 60;
        do_settimeofday(&now);
        return 0;
      }
    }
  }
  if (tv) return do_settimeofday(tv);
  return 0;
}

}  // namespace zelvo
