// Busy-wait delays, calibrated by loops_per_jiffy (one jiffy is 1 ms).
#pragma once

#include <asm/delay.h>
#include <zelvo/types.h>

namespace zelvo {

extern u32 loops_per_jiffy;

inline void mdelay(u32 msecs) {
  while (msecs--) udelay(1000);
}

}  // namespace zelvo
