// Each CPU's idle task.
//
// The per-CPU hotplug threads (the framework that creates, parks and
// unparks a thread per CPU for its users) need kernel threads, which are
// not built yet; the bring-up has no such threads to create or unpark.
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/smpboot.h>

namespace zelvo {

task_struct* idle_threads[NR_CPUS];

void idle_thread_set_boot_cpu() { idle_threads[smp_processor_id()] = get_current(); }

void idle_threads_init() {
  int boot_cpu = smp_processor_id();
  int cpu;
  for_each_possible_cpu(cpu) {
    if (cpu == boot_cpu || idle_threads[cpu]) continue;
    task_struct* idle = fork_idle(cpu);
    if (IS_ERR(idle)) printk(KERN_ERR "SMP: fork_idle() failed for CPU %u\n", cpu);
    else idle_threads[cpu] = idle;
  }
}

task_struct* idle_thread_get(int cpu) {
  task_struct* idle = cpu >= 0 && cpu < NR_CPUS ? idle_threads[cpu] : nullptr;
  if (!idle) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
  init_idle(idle, cpu);
  return idle;
}

}  // namespace zelvo
