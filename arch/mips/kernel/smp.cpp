// The second hardware thread.
#include <asm/delay.h>
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <zelvo/errno.h>
#include <zelvo/smp.h>
#include <zelvo/cpumask.h>
#include <zelvo/reboot.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

const plat_smp_ops* mp_ops;
cpumask cpu_callin_map;

void register_smp_ops(const plat_smp_ops* ops) { mp_ops = ops; }

// The second CPU is started by the SMP bring-up; until it is online there
// is nothing to stop.
void smp_send_stop() {}

// The inter-processor interrupts come with the second CPU's start-up. Until
// then a reschedule request reaches the other CPU's idle loop at its next
// check point, where it tests its need-resched flag.
void smp_send_reschedule(int) {}

void smp_prepare_boot_cpu() {
  set_cpu_possible(smp_processor_id(), true);
  set_cpu_online(smp_processor_id(), true);
  cpumask_set_cpu(smp_processor_id(), &cpu_callin_map);
}

int __cpu_up(int cpu, task_struct* idle) {
  if (!mp_ops || !mp_ops->boot_secondary) return -ENOSYS;
  mp_ops->boot_secondary(cpu, idle);
  // No time limit: a CPU that never calls in keeps this CPU here. Before
  // the delay loop is calibrated a delay is no loop at all, so the wait
  // passes a check point of its own.
  while (!cpumask_test_cpu(cpu, &cpu_callin_map)) {
    udelay(100);
    checkpoint();
  }
  return 0;
}

void smp_cpus_done(u32) {
  if (mp_ops && mp_ops->cpus_done) mp_ops->cpus_done();
}

void arch_disable_smp_support() {}

}  // namespace zelvo
