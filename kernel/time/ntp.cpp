// The NTP state as timekeeping sees it. Until adjtimex exists nothing
// adjusts the clock: a tick is exactly one millisecond and no leap second
// is ever announced.
#include <zelvo/jiffies.h>
#include <zelvo/ktime.h>
#include <zelvo/timex.h>

namespace zelvo {

namespace {
// One tick of 1 ms, in nanoseconds << 32.
constexpr u64 tick_length_base = static_cast<u64>(NSEC_PER_MSEC) << 32;
u64 tick_length = tick_length_base;
}  // namespace

u64 ntp_tick_length() { return tick_length; }

int second_overflow(u64) { return 0; }

void ntp_clear() { tick_length = tick_length_base; }

void ntp_init() { ntp_clear(); }

}  // namespace zelvo
