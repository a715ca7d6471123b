// The CPU devices of the present CPUs.
#include <asm/setup.h>
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

namespace zelvo {

cpu cpu_devices[NR_CPUS];

int topology_init() {
  for (int i = 0; i < NR_CPUS && i < nr_cpu_ids; ++i) {
    if (!cpu_present(i)) continue;
    cpu_devices[i].hotpluggable = 1;
    int ret = register_cpu(&cpu_devices[i], i);
    if (ret) printk(KERN_WARNING "topology_init: register_cpu %d failed (%d)\n", i, ret);
  }
  return 0;
}
subsys_initcall(topology_init);

}  // namespace zelvo
