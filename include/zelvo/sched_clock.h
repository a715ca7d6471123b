// The scheduler's clock: nanoseconds since boot, at tick resolution.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// (jiffies + 300000) x 1000000: 0 at boot, since the tick count starts
// 300000 ticks before its 32-bit wrap.
u64 sched_clock();
// sched_clock once sched_clock_init has run, 0 before.
u64 sched_clock_cpu(int cpu);
u64 cpu_clock(int cpu);
u64 local_clock();
void sched_clock_init();
extern int sched_clock_running;

}  // namespace zelvo
