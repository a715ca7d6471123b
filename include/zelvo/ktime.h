// Kernel time values: seconds and nanoseconds, as two signed 32-bit halves,
// and the arithmetic every time layer uses on them.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct ktime_t {
  s32 nsec;
  s32 sec;
};

inline constexpr s64 NSEC_PER_SEC = 1000000000;
inline constexpr s32 NSEC_PER_MSEC = 1000000;
inline constexpr s32 NSEC_PER_USEC = 1000;
inline constexpr s32 KTIME_SEC_MAX = 0x7fffffff;

inline constexpr ktime_t ktime_set(s32 secs, s32 nsecs) { return ktime_t{nsecs, secs}; }

// The value as one signed 64-bit quantity: the seconds half above the
// nanoseconds half taken unsigned, which is how times are ordered.
inline constexpr s64 ktime_tv64(ktime_t t) {
  return static_cast<s64>((static_cast<u64>(static_cast<u32>(t.sec)) << 32) | static_cast<u32>(t.nsec));
}
inline constexpr ktime_t ktime_from_tv64(u64 v) {
  return ktime_t{static_cast<s32>(static_cast<u32>(v)), static_cast<s32>(static_cast<u32>(v >> 32))};
}
inline constexpr bool ktime_before(ktime_t a, ktime_t b) { return ktime_tv64(a) < ktime_tv64(b); }
inline constexpr bool ktime_after(ktime_t a, ktime_t b) { return ktime_tv64(a) > ktime_tv64(b); }
inline constexpr bool ktime_equal(ktime_t a, ktime_t b) { return ktime_tv64(a) == ktime_tv64(b); }
inline constexpr bool ktime_is_zero(ktime_t a) { return a.sec == 0 && a.nsec == 0; }

// Never: the largest value.
inline constexpr ktime_t KTIME_MAX = ktime_t{static_cast<s32>(0xffffffffu), KTIME_SEC_MAX};
inline constexpr ktime_t ktime_zero() { return ktime_t{0, 0}; }

// Sum of two normalised values; the nanosecond carry goes into the seconds.
inline constexpr ktime_t ktime_add(ktime_t a, ktime_t b) {
  u64 v = static_cast<u64>(ktime_tv64(a)) + static_cast<u64>(ktime_tv64(b));
  ktime_t r = ktime_from_tv64(v);
  if (r.nsec >= NSEC_PER_SEC) r = ktime_from_tv64(v + (1ull << 32) - static_cast<u64>(NSEC_PER_SEC));
  return r;
}

// Difference; a borrow from the nanoseconds takes one second.
inline constexpr ktime_t ktime_sub(ktime_t a, ktime_t b) {
  ktime_t r = ktime_from_tv64(static_cast<u64>(ktime_tv64(a)) - static_cast<u64>(ktime_tv64(b)));
  if (r.nsec < 0) r.nsec += static_cast<s32>(NSEC_PER_SEC);
  return r;
}

inline constexpr s64 ktime_to_ns(ktime_t t) { return static_cast<s64>(t.sec) * NSEC_PER_SEC + t.nsec; }

// A signed nanosecond count as a normalised value.
ktime_t ns_to_ktime(s64 ns);

// The sum, or {KTIME_SEC_MAX, 0} when it overflows.
ktime_t ktime_add_safe(ktime_t a, ktime_t b);
// kt plus nsec nanoseconds; KTIME_MAX when the seconds would not fit.
ktime_t ktime_add_ns(ktime_t kt, u64 nsec);
// kt minus nsec nanoseconds.
ktime_t ktime_sub_ns(ktime_t kt, u64 nsec);
// kt's nanoseconds divided by div (positive); approximate for divisors of
// 2^32 and more.
u64 ktime_divns(ktime_t kt, s64 div);

// Seconds since 1970-01-01 00:00:00 of a Gregorian date (month 1-12) and
// time of day. No range checks; the count wraps modulo 2^32 as on the board.
u32 mktime(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec);

}  // namespace zelvo
