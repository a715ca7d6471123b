// Kernel time values: seconds and nanoseconds, as two signed 32-bit halves.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct ktime_t {
  s32 nsec;
  s32 sec;
};

inline ktime_t ktime_set(s32 secs, s32 nsecs) { return ktime_t{nsecs, secs}; }

// The value as one signed 64-bit quantity: the seconds half above the
// nanoseconds half taken unsigned, which is how times are ordered.
inline s64 ktime_tv64(ktime_t t) { return static_cast<s64>((static_cast<u64>(static_cast<u32>(t.sec)) << 32) | static_cast<u32>(t.nsec)); }
inline bool ktime_before(ktime_t a, ktime_t b) { return ktime_tv64(a) < ktime_tv64(b); }

// Seconds since 1970-01-01 00:00:00 of a Gregorian date (month 1-12) and
// time of day. No range checks; the count wraps modulo 2^32 as on the board.
u32 mktime(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec);

}  // namespace zelvo
