// Multiprocessor start-up.
#include <zelvo/cpumask.h>
#include <asm/irqflags.h>
#include <zelvo/smp.h>

namespace zelvo {

void setup_nr_cpu_ids() {
  int highest = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_possible(cpu)) highest = cpu;
  nr_cpu_ids = highest + 1;
}

// Only the boot CPU runs until the second hardware thread is brought up, so
// the call runs here alone, with interrupts off.
void on_each_cpu(void (*func)(void* info), void* info, int) {
  u32 flags = arch_local_irq_save();
  func(info);
  arch_local_irq_restore(flags);
}

// on_each_cpu runs its function here directly while only the boot CPU is
// up, so there are no call queues to prepare yet.
void call_function_init() {}

}  // namespace zelvo
