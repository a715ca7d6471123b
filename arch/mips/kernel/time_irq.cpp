// The interrupt action of the count/compare timer: one action on interrupt
// 104 serves both CPUs.
#include <asm/time.h>

namespace zelvo {

namespace {
bool cp0_timer_irq_installed;
}  // namespace

// To be wired once interrupt actions exist: the action for interrupt 104 is
// handler c0_compare_interrupt, flags 0x14600 (timer, per-CPU, not
// suspended, never threaded), name "timer", installed with setup_irq and
// its result not examined. Until then the timer's interrupt reaches no
// handler, and the tick runs only where c0_compare_interrupt is called.
void mips_install_timer_irq() {
  if (cp0_timer_irq_installed) return;
  cp0_timer_irq_installed = true;
}

}  // namespace zelvo
