// Rate limiting of events (as a rule, log messages): a burst per interval,
// with a count of the refused ones.
#pragma once

#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct ratelimit_state {
  spinlock lock;
  int interval;  // jiffies; 0 disables limiting
  int burst;     // events allowed per interval
  int printed;   // events allowed in the current interval
  int missed;    // events refused since the last report
  u32 begin;     // jiffies at the interval's start; 0 when none has started
};

inline constexpr int DEFAULT_RATELIMIT_INTERVAL = 5000;
inline constexpr int DEFAULT_RATELIMIT_BURST = 10;

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
  ::zelvo::ratelimit_state name = {{}, (interval_init), (burst_init), 0, 0, 0}

// 1 when the event may proceed, 0 when it is suppressed; func names the
// caller in the suppressed-callbacks report.
int ___ratelimit(ratelimit_state* rs, const char* func);
#define __ratelimit(state) ::zelvo::___ratelimit(state, __func__)

}  // namespace zelvo
