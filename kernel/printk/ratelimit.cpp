// Rate limits for messages: the shared limit of printk_ratelimit, and the
// caller-kept stamp of printk_timed_ratelimit.
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

namespace zelvo {

// At most 10 messages per 5 seconds (5000 ticks) across all callers.
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5000, 10);

int __printk_ratelimit(const char* func) { return ___ratelimit(&printk_ratelimit_state, func); }

// One tick is one millisecond, so the interval needs no conversion. The
// range test is wrap-safe: a stamp from before a wrap of the counter still
// compares by its distance.
bool printk_timed_ratelimit(u32* caller_jiffies, unsigned int interval_msecs) {
  u32 now = jiffies;
  if (*caller_jiffies == 0 || now - *caller_jiffies > interval_msecs) {
    *caller_jiffies = now;
    return true;
  }
  return false;
}

}  // namespace zelvo
