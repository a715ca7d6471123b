// Shared between the timekeeping writers and readers.
#pragma once

#include <zelvo/clocksource.h>
#include <zelvo/racy.h>
#include <zelvo/timekeeping.h>

namespace zelvo::tk_internal {

// The readers below run between read_seqbegin and read_seqretry of the
// record's lock while the tick on the other CPU may be changing the record
// and its clock's last cycle count: each field is read as racy_read reads
// it, and the retry throws away what a change tore.

// Cycles of tk's clock since the last accumulation.
inline u64 tk_cycles_since_update(const timekeeper* tk) {
  clocksource* clock = racy_read(tk->clock);
  return (clock->read(clock) - racy_read(clock->cycle_last)) & clock->mask;
}

// Nanoseconds since the last accumulation plus those of the current wall
// second, from one read of the counter at the adjusted multiplier.
inline s64 timekeeping_get_ns(const timekeeper* tk) {
  u64 delta = tk_cycles_since_update(tk);
  return static_cast<s64>((delta * racy_read(tk->mult) + racy_read(tk->xtime_nsec)) >> racy_read(tk->shift));
}

// Nanoseconds since the last accumulation at the clock's own multiplier.
inline s64 timekeeping_get_ns_raw(const timekeeper* tk) {
  clocksource* clock = racy_read(tk->clock);
  return clocksource_cyc2ns(tk_cycles_since_update(tk), racy_read(clock->mult), clock->shift);
}

inline timespec tk_xtime(const timekeeper* tk) {
  return timespec{static_cast<s32>(racy_read(tk->xtime_sec)),
                  static_cast<s32>(racy_read(tk->xtime_nsec) >> racy_read(tk->shift))};
}

// A non-fatal warning report at a fixed place of the time code.
void warn_at(const char* file, int line);

}  // namespace zelvo::tk_internal
