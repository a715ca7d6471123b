// The NTP state that timekeeping follows: the length of a tick and the
// leap-second decision at each second.
#pragma once

#include <zelvo/time.h>
#include <zelvo/types.h>

namespace zelvo {

// The adjtimex record (128 bytes, 32-bit fields).
struct timex {
  u32 modes;
  s32 offset;
  s32 freq;
  s32 maxerror;
  s32 esterror;
  s32 status;
  s32 constant;
  s32 precision;
  s32 tolerance;
  timeval time;
  s32 tick;
  s32 ppsfreq;
  s32 jitter;
  s32 shift;
  s32 stabil;
  s32 jitcnt;
  s32 calcnt;
  s32 errcnt;
  s32 stbcnt;
  s32 tai;
  s32 _reserved[11];
};
static_assert(sizeof(timex) == 128);
static_assert(offsetof(timex, time) == 36);
static_assert(offsetof(timex, tai) == 80);

// The length of one tick as NTP wants it, in nanoseconds << 32.
u64 ntp_tick_length();
// Called at each new wall second: -1 to insert a leap second, +1 to delete
// one, 0 otherwise.
int second_overflow(u64 secs);
// Resets the NTP state to unsynchronised.
void ntp_clear();
void ntp_init();

}  // namespace zelvo
