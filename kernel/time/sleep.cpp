// Short sleeps. There is no scheduler to give the CPU away to yet, so a
// sleep waits out its minimum in the calibrated delay loop, which passes the
// board's check points as any busy-wait must.
#include <zelvo/delay.h>

namespace zelvo {

void usleep_range(unsigned long min_us, unsigned long max_us) { udelay(min_us); }

}  // namespace zelvo
