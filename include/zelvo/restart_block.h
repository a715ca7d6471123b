// The record with which an interrupted system call is restarted after a
// signal: the call that returned -ERESTART_RESTARTBLOCK stored its restart
// function and what it needs, and the restarted call runs fn with it.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct restart_block {
  long (*fn)(restart_block* restart);
  union {
    // Sleeps on a clock: the absolute expiry (a ktime's 64-bit value for
    // the hrtimer clocks, nanoseconds for the CPU-time clocks).
    struct {
      s32 clockid;
      u32 rmtp;  // user address of the remaining-time timespec, or 0
      u64 expires;
    } nanosleep;
    // An interrupted poll: the user array, its length and the absolute
    // monotonic end time, if it had one.
    struct {
      u32 ufds;
      u32 nfds;
      s32 has_timeout;
      s32 tv_sec;
      s32 tv_nsec;
    } poll;
  };
};

}  // namespace zelvo
