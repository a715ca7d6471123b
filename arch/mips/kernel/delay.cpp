// Busy-wait delays. Each loop of the count-down is a check point in the
// hosted build, so that the other CPU and interrupts go on while waiting.
#include <zelvo/compiler.h>
#include <zelvo/delay.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

void __delay(u32 loops) {
  while (loops--) {
    barrier();
    checkpoint();
  }
}

// loops = usecs * loops_per_jiffy * 1000 ticks per second / 10^6.
void udelay(u32 usecs) { __delay(static_cast<u32>(static_cast<u64>(usecs) * loops_per_jiffy / 1000)); }

void mdelay(u32 msecs) {
  while (msecs--) udelay(1000);
}

}  // namespace zelvo
