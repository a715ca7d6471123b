// Turning the calling CPU's interrupts off and on through Status.IE.
#pragma once

#include <asm/mipsregs.h>

namespace zelvo {

inline void arch_local_irq_disable() {
  write_c0_status(read_c0_status() & ~ST0_IE);
  irq_enable_hazard();
}

inline bool arch_irqs_disabled() { return (read_c0_status() & ST0_IE) == 0; }

}  // namespace zelvo
