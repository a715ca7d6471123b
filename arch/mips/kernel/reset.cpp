// The architecture's restart, halt and power-off: the board's hooks do the
// work.
#include <asm/irqflags.h>
#include <zelvo/reboot.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

void (*_machine_restart)(char* command);
void (*pm_power_off_prepare)();

void machine_restart(char* command) {
  if (_machine_restart) _machine_restart(command);
  // The board did not restart: stop here with interrupts off.
  arch_local_irq_disable();
  for (;;) checkpoint();
}

void machine_halt() {
  if (_machine_halt) _machine_halt();
}

void machine_power_off() {
  if (pm_power_off) pm_power_off();
}

}  // namespace zelvo
