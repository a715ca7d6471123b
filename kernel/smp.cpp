// Multiprocessor start-up.
#include <zelvo/cpumask.h>
#include <zelvo/smp.h>

namespace zelvo {

void setup_nr_cpu_ids() {
  int highest = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_possible(cpu)) highest = cpu;
  nr_cpu_ids = highest + 1;
}

}  // namespace zelvo
