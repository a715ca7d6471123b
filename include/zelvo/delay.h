// Busy-wait delays, calibrated by loops_per_jiffy (one jiffy is 1 ms).
#pragma once

#include <asm/delay.h>
#include <zelvo/types.h>

namespace zelvo {

extern u32 loops_per_jiffy;
// Set by "lpj=": the constant to use instead of measuring it.
extern u32 preset_lpj;

// Sets the calling CPU's delay constant, measured against the tick (which
// must be running) unless it is known already.
void calibrate_delay();

inline void mdelay(u32 msecs) {
  while (msecs--) udelay(1000);
}

// Sleeps at least min_us and at most about max_us microseconds; process
// context only.
void usleep_range(unsigned long min_us, unsigned long max_us);

}  // namespace zelvo
