// Message rate limits: the shared burst and the caller-kept stamp.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

namespace zelvo {
namespace {

KTEST(printk_ratelimit, shared_limit_allows_ten_per_five_seconds) {
  u32 saved = jiffies;
  jiffies = 100000;
  printk_ratelimit_state.begin = 0;
  printk_ratelimit_state.printed = printk_ratelimit_state.missed = 0;
  int allowed = 0;
  for (int i = 0; i < 15; i++) allowed += printk_ratelimit() != 0;
  KEXPECT_EQ(allowed, 10);
  jiffies = 100000 + 5000;
  KEXPECT_EQ(printk_ratelimit(), 0);  // the interval includes its last tick
  jiffies = 100000 + 5001;
  KEXPECT(printk_ratelimit() != 0);
  jiffies = saved;
}

KTEST(printk_ratelimit, timed_limit_follows_the_callers_stamp) {
  u32 saved = jiffies;
  const struct {
    u32 stamp, now;
    bool allowed;
  } cases[] = {
      {0, 50, true},                  // never stamped
      {1000, 1000, false},            // inside the interval
      {1000, 1100, false},            // at its end
      {1000, 1101, true},             // past it
      {1000, 999, true},              // before the stamp
      {0xffffffc0u, 0x20, false},     // across the counter's wrap, 96 ticks on
      {0xffffffc0u, 0x80, true},      // across the wrap, past the interval
  };
  for (auto& c : cases) {
    u32 stamp = c.stamp;
    jiffies = c.now;
    KEXPECT_EQ(printk_timed_ratelimit(&stamp, 100), c.allowed);
    KEXPECT_EQ(stamp, c.allowed ? c.now : c.stamp);
  }
  jiffies = saved;
}

}  // namespace
}  // namespace zelvo
