// timerfd: a high-resolution timer on the real-time or monotonic clock
// whose expirations are counted and read as a 64-bit number.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 TFD_NONBLOCK = 0x80;
inline constexpr u32 TFD_CLOEXEC = 0x80000;
inline constexpr u32 TFD_TIMER_ABSTIME = 1;
inline constexpr u32 TFD_TIMER_CANCEL_ON_SET = 2;

// Called after the wall clock was set: absolute real-time timers armed
// with cancel-on-set report ECANCELED.
void timerfd_clock_was_set();

s32 sys_timerfd_create(s32 clockid, u32 flags);
s32 sys_timerfd_settime(s32 ufd, u32 flags, u32 utmr, u32 otmr);
s32 sys_timerfd_gettime(s32 ufd, u32 otmr);

}  // namespace zelvo
