// The second hardware thread.
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <zelvo/smp.h>
#include <zelvo/cpumask.h>
#include <zelvo/reboot.h>

namespace zelvo {

const plat_smp_ops* mp_ops;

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
}

}  // namespace zelvo
