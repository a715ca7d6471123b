// Bringing up the other CPUs at start-up, and the boot options that limit
// how many CPUs there are and how many are started.
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/smpboot.h>
#include <asm/smp.h>

namespace zelvo {

u32 setup_max_cpus = NR_CPUS;

namespace {

// "nosmp": start no other CPU.
int nosmp(char*) {
  setup_max_cpus = 0;
  arch_disable_smp_support();
  return 0;
}
early_param("nosmp", nosmp);

// "nr_cpus=n": fewer CPU ids, so that loops over CPUs stop below n.
int nrcpus(char* str) {
  int nr_cpus = 0;
  get_option(&str, &nr_cpus);
  if (nr_cpus > 0 && nr_cpus < nr_cpu_ids) nr_cpu_ids = nr_cpus;
  return 0;
}
early_param("nr_cpus", nrcpus);

// "maxcpus=n": bring at most n CPUs online; 0 is "nosmp".
int maxcpus(char* str) {
  int max = static_cast<int>(setup_max_cpus);
  get_option(&str, &max);
  setup_max_cpus = static_cast<u32>(max);
  if (setup_max_cpus == 0) arch_disable_smp_support();
  return 0;
}
early_param("maxcpus", maxcpus);

}  // namespace

void smp_init() {
  idle_threads_init();
  int cpu;
  for_each_present_cpu(cpu) {
    if (static_cast<u32>(cpumask_weight(cpu_online_mask)) >= setup_max_cpus) break;
    if (!cpu_online(cpu)) cpu_up(cpu);
  }
  printk(KERN_INFO "Brought up %ld CPUs\n", static_cast<long>(cpumask_weight(cpu_online_mask)));
  smp_cpus_done(setup_max_cpus);
}

}  // namespace zelvo
