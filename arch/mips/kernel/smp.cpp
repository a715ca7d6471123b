// The second hardware thread.
#include <asm/setup.h>
#include <zelvo/smp.h>
#include <zelvo/cpumask.h>
#include <zelvo/reboot.h>

namespace zelvo {

// The second CPU is started by the SMP bring-up; until it is online there
// is nothing to stop.
void smp_send_stop() {}

void smp_prepare_boot_cpu() {
  set_cpu_possible(smp_processor_id(), true);
  set_cpu_online(smp_processor_id(), true);
}

}  // namespace zelvo
