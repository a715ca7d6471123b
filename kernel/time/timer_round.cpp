// Rounding of timer expiries to whole seconds, so that timers that need no
// precision fire together; each CPU is skewed by 3 jiffies per number so
// that the CPUs do not all wake at the same jiffy.
#include <zelvo/jiffies.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>

namespace zelvo {

namespace {

u32 round_jiffies_common(u32 j, int cpu, bool force_up) {
  u32 original = j;
  u32 skew = static_cast<u32>(cpu) * 3;
  j += skew;
  u32 rem = j % HZ;
  if (rem < HZ / 4 && !force_up) j = j - rem;
  else j = j - rem + HZ;
  j -= skew;
  // Never round into the past.
  return j <= jiffies ? original : j;
}

}  // namespace

u32 __round_jiffies(u32 j, int cpu) { return round_jiffies_common(j, cpu, false); }

u32 __round_jiffies_relative(u32 j, int cpu) {
  u32 j0 = jiffies;
  return round_jiffies_common(j + j0, cpu, false) - j0;
}

u32 round_jiffies(u32 j) { return __round_jiffies(j, raw_smp_processor_id()); }

u32 round_jiffies_relative(u32 j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }

u32 __round_jiffies_up(u32 j, int cpu) { return round_jiffies_common(j, cpu, true); }

u32 __round_jiffies_up_relative(u32 j, int cpu) {
  u32 j0 = jiffies;
  return round_jiffies_common(j + j0, cpu, true) - j0;
}

u32 round_jiffies_up(u32 j) { return __round_jiffies_up(j, raw_smp_processor_id()); }

u32 round_jiffies_up_relative(u32 j) { return __round_jiffies_up_relative(j, raw_smp_processor_id()); }

}  // namespace zelvo
