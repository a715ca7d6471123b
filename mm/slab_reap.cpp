// The periodic reaper of the object caches: each CPU trims its arrays and
// the caches' free lists every two seconds from the system workqueue.
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "slab.h"

namespace zelvo {

namespace {

constexpr u32 REAPTIMEOUT_CPUC = 2000;  // jiffies between passes of one CPU
constexpr u32 FIRST_REAP_DELAY = 1000;

delayed_work slab_reap_work[NR_CPUS];

void reap_work_fn(work_struct* work) {
  cache_reap();
  schedule_delayed_work(to_delayed_work(work), round_jiffies_relative(REAPTIMEOUT_CPUC));
}

int cpucache_init() {
  int cpu;
  for_each_online_cpu(cpu) start_cpu_timer(cpu);
  return 0;
}
device_initcall(cpucache_init);

}  // namespace

// Only once the system workqueue exists, and only once per CPU.
void start_cpu_timer(int cpu) {
  delayed_work* reap_work = &slab_reap_work[cpu];
  if (!keventd_up() || reap_work->work.func) return;
  INIT_DEFERRABLE_WORK(reap_work, reap_work_fn);
  schedule_delayed_work_on(cpu, reap_work, __round_jiffies_relative(FIRST_REAP_DELAY, cpu));
}

}  // namespace zelvo
