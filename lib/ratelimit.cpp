// Rate limiting.
#include <asm/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

namespace zelvo {

int ___ratelimit(ratelimit_state* rs, const char* func) {
  if (!rs->interval) return 1;

  // A busy state (another CPU, or an interrupt on this one) means a burst
  // is in progress: suppress without counting.
  u32 flags = arch_local_irq_save();
  if (!spin_trylock(&rs->lock)) {
    arch_local_irq_restore(flags);
    return 0;
  }

  u32 now = jiffies;
  if (!rs->begin) rs->begin = now;
  // Past the interval's end (wrap-safe): report and start afresh.
  if (static_cast<s32>(rs->begin + static_cast<u32>(rs->interval) - now) < 0) {
    if (rs->missed) printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
    rs->begin = 0;
    rs->printed = 0;
    rs->missed = 0;
  }

  int ret;
  if (rs->burst && rs->burst > rs->printed) {
    rs->printed++;
    ret = 1;
  } else {
    rs->missed++;
    ret = 0;
  }
  spin_unlock(&rs->lock);
  arch_local_irq_restore(flags);
  return ret;
}

}  // namespace zelvo
