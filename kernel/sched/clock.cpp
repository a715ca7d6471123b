// The scheduler's clock. It reads 0 until start-up starts it; messages
// logged before then carry the time stamp 0.
#include <zelvo/jiffies.h>
#include <zelvo/sched_clock.h>

namespace zelvo {

int sched_clock_running;

u64 sched_clock() { return u64{static_cast<u32>(jiffies + 300000u)} * 1000000u; }

u64 sched_clock_cpu(int) { return sched_clock_running ? sched_clock() : 0; }
u64 cpu_clock(int cpu) { return sched_clock_cpu(cpu); }
u64 local_clock() { return sched_clock_cpu(0); }

void sched_clock_init() { sched_clock_running = 1; }

}  // namespace zelvo
