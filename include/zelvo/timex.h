// The NTP state that timekeeping follows: the length of a tick and the
// leap-second decision at each second.
#pragma once

#include <zelvo/jiffies.h>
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

// Status bits; 0xff00 are read-only for user programs.
inline constexpr s32 STA_PLL = 0x0001;
inline constexpr s32 STA_PPSFREQ = 0x0002;
inline constexpr s32 STA_PPSTIME = 0x0004;
inline constexpr s32 STA_FLL = 0x0008;
inline constexpr s32 STA_INS = 0x0010;
inline constexpr s32 STA_DEL = 0x0020;
inline constexpr s32 STA_UNSYNC = 0x0040;
inline constexpr s32 STA_FREQHOLD = 0x0080;
inline constexpr s32 STA_CLOCKERR = 0x1000;
inline constexpr s32 STA_NANO = 0x2000;
inline constexpr s32 STA_MODE = 0x4000;
inline constexpr s32 STA_RONLY = 0xff00;

// Clock states, as adjtimex returns them.
inline constexpr int TIME_OK = 0;
inline constexpr int TIME_INS = 1;
inline constexpr int TIME_DEL = 2;
inline constexpr int TIME_OOP = 3;
inline constexpr int TIME_WAIT = 4;
inline constexpr int TIME_ERROR = 5;

// Modes of adjtimex.
inline constexpr u32 ADJ_OFFSET = 0x0001;
inline constexpr u32 ADJ_FREQUENCY = 0x0002;
inline constexpr u32 ADJ_MAXERROR = 0x0004;
inline constexpr u32 ADJ_ESTERROR = 0x0008;
inline constexpr u32 ADJ_STATUS = 0x0010;
inline constexpr u32 ADJ_TIMECONST = 0x0020;
inline constexpr u32 ADJ_TAI = 0x0080;
inline constexpr u32 ADJ_SETOFFSET = 0x0100;
inline constexpr u32 ADJ_MICRO = 0x1000;
inline constexpr u32 ADJ_NANO = 0x2000;
inline constexpr u32 ADJ_TICK = 0x4000;
inline constexpr u32 ADJ_ADJTIME = 0x8000;
inline constexpr u32 ADJ_OFFSET_SINGLESHOT = 0x8001;
inline constexpr u32 ADJ_OFFSET_READONLY = 0x2000;  // with ADJ_ADJTIME
inline constexpr u32 ADJ_OFFSET_SS_READ = 0xa001;

// The user tick's length: USER_HZ per second.
inline constexpr s32 USER_TICK_USEC = 1000000 / USER_HZ;
// Microseconds per user tick (ADJ_TICK) and the kernel tick's nanoseconds
// that follow from it.
extern s32 tick_usec;
extern u32 tick_nsec;

// The adjtimex operation on a record in kernel memory: the clock state
// (TIME_*) or a negative error.
int do_adjtimex(timex* txc);
s32 sys_adjtimex(u32 txc_p);

// The length of one tick as NTP wants it, in nanoseconds << 32.
u64 ntp_tick_length();
// Called at each new wall second: -1 to insert a leap second, +1 to delete
// one, 0 otherwise.
int second_overflow(u64 secs);
// Resets the NTP state to unsynchronised.
void ntp_clear();
void ntp_init();

}  // namespace zelvo
