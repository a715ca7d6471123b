// Shared between the timekeeping writers and readers.
#pragma once

#include <zelvo/clocksource.h>
#include <zelvo/timekeeping.h>

namespace zelvo::tk_internal {

// Nanoseconds since the last accumulation plus those of the current wall
// second, from one read of the counter at the adjusted multiplier.
inline s64 timekeeping_get_ns(const timekeeper* tk) {
  clocksource* clock = tk->clock;
  u64 delta = (clock->read(clock) - clock->cycle_last) & clock->mask;
  return static_cast<s64>((delta * tk->mult + tk->xtime_nsec) >> tk->shift);
}

// Nanoseconds since the last accumulation at the clock's own multiplier.
inline s64 timekeeping_get_ns_raw(const timekeeper* tk) {
  clocksource* clock = tk->clock;
  u64 delta = (clock->read(clock) - clock->cycle_last) & clock->mask;
  return clocksource_cyc2ns(delta, clock->mult, clock->shift);
}

inline timespec tk_xtime(const timekeeper* tk) {
  return timespec{static_cast<s32>(tk->xtime_sec), static_cast<s32>(tk->xtime_nsec >> tk->shift)};
}

// A non-fatal warning report at a fixed place of the time code.
void warn_at(const char* file, int line);

}  // namespace zelvo::tk_internal
