// The NTP state that timekeeping follows: the length of a tick and the
// leap-second decision at each second.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// The length of one tick as NTP wants it, in nanoseconds << 32.
u64 ntp_tick_length();
// Called at each new wall second: -1 to insert a leap second, +1 to delete
// one, 0 otherwise.
int second_overflow(u64 secs);
// Resets the NTP state to unsynchronised.
void ntp_clear();
void ntp_init();

}  // namespace zelvo
