// The shared network warning limit: the burst passes in an interval, the
// rest is refused until the next one.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net_util.h>
#include <zelvo/ratelimit.h>

namespace zelvo {
namespace {

KTEST(net_ratelimit, burst_per_interval_shared_by_all_warnings) {
  ratelimit_state saved = net_ratelimit_state;
  // A new interval starts with the next call, with none of its burst used
  // by the warnings of earlier tests.
  net_ratelimit_state.begin = 0;
  net_ratelimit_state.printed = 0;
  net_ratelimit_state.missed = 0;
  int passed = 0;
  for (int i = 0; i < 15; ++i) passed += net_ratelimit() ? 1 : 0;
  KEXPECT_EQ(passed, 10);
  // What net.core.message_burst sets is the burst used.
  net_ratelimit_state.burst = 2;
  net_ratelimit_state.begin = jiffies - 5001;  // the interval is over
  passed = 0;
  for (int i = 0; i < 5; ++i) passed += net_ratelimit() ? 1 : 0;
  KEXPECT_EQ(passed, 2);
  net_ratelimit_state = saved;
}

}  // namespace
}  // namespace zelvo
