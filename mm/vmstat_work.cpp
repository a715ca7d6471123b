// The periodic fold of the per-CPU statistics deltas into the totals: one
// deferrable work item per online CPU, every stat_interval.
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>
#include <zelvo/workqueue.h>

namespace zelvo {

// vm.stat_interval, in jiffies.
int sysctl_stat_interval = 1000;

namespace {

delayed_work vmstat_work[NR_CPUS];

void vmstat_update(work_struct* work) {
  refresh_cpu_vm_stats(smp_processor_id());
  schedule_delayed_work(to_delayed_work(work), round_jiffies_relative(static_cast<u32>(sysctl_stat_interval)));
}

void start_cpu_timer(int cpu) {
  delayed_work* work = &vmstat_work[cpu];
  INIT_DEFERRABLE_WORK(work, vmstat_update);
  schedule_delayed_work_on(cpu, work, __round_jiffies_relative(1000, cpu));
}

// The thresholds follow the number of CPUs; a CPU coming online gets its
// fold started, one going down has it stopped first.
int vmstat_cpuup_callback(notifier_block*, u32 action, void* hcpu) {
  int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(hcpu));
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
      refresh_zone_stat_thresholds();
      start_cpu_timer(cpu);
      break;
    case CPU_DOWN_PREPARE:
      cancel_delayed_work_sync(&vmstat_work[cpu]);
      vmstat_work[cpu].work.func = nullptr;
      break;
    case CPU_DOWN_FAILED:
      start_cpu_timer(cpu);
      break;
    case CPU_DEAD:
      refresh_zone_stat_thresholds();
      break;
  }
  return NOTIFY_OK;
}

notifier_block vmstat_notifier = {vmstat_cpuup_callback, nullptr, 0};

// The /proc files of the statistics come with procfs.
int setup_vmstat() {
  register_cpu_notifier(&vmstat_notifier);
  int cpu;
  for_each_online_cpu(cpu) start_cpu_timer(cpu);
  return 0;
}
device_initcall(setup_vmstat);

}  // namespace

}  // namespace zelvo
