// Busy-wait delays, calibrated by loops_per_jiffy (one jiffy is 1 ms).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

extern u32 loops_per_jiffy;

void __delay(u32 loops);
void udelay(u32 usecs);
void mdelay(u32 msecs);

}  // namespace zelvo
