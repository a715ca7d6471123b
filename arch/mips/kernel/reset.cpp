// The architecture's restart: the board's hook does the work.
#include <asm/irqflags.h>
#include <zelvo/reboot.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

void (*_machine_restart)(char* command);

void machine_restart(char* command) {
  if (_machine_restart) _machine_restart(command);
  // The board did not restart: stop here with interrupts off.
  arch_local_irq_disable();
  for (;;) checkpoint();
}

}  // namespace zelvo
