// The interrupt action of the count/compare timer: one action on interrupt
// 104 serves both CPUs.
#include <asm/irq.h>
#include <asm/time.h>
#include <zelvo/interrupt.h>

namespace zelvo {

namespace {

irqaction c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .flags = IRQF_PER_CPU | IRQF_TIMER | IRQF_KEEP_ON_SUSPEND | IRQF_NOTHREAD,
    .name = "timer",
};

}  // namespace

// Installed once, by the boot CPU's clock-event set-up; the result is not
// examined, since the line is reserved for the timer.
void mips_install_timer_irq() {
  if (c0_compare_irqaction.irq) return;
  setup_irq(MIPS_CPU_IRQ_BASE + CP0_COMPARE_IRQ, &c0_compare_irqaction);
}

}  // namespace zelvo
