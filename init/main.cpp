// The start-up sequence: from the entry code to the first user program.
#include <asm/irqflags.h>
#include <asm/tlx.h>
#include <asm/tlx_console.h>
#include <generated/compile.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

namespace zelvo {

u8 early_boot_irqs_disabled;

const char zelvo_banner[] = "Zelvo version 3.9.6 (" ZELVO_COMPILE_BY "@" ZELVO_COMPILE_HOST
                            ") (gcc version 4.9.1 (GCC) ) #1 SMP " ZELVO_BUILD_DATE "\n";

namespace {

void smp_setup_processor_id() {}

}  // namespace

void start_kernel() {
  smp_setup_processor_id();
  arch_local_irq_disable();
  early_boot_irqs_disabled = 1;

  printk(KERN_NOTICE "%s", zelvo_banner);

  // The rest of the sequence arrives with the subsystems it sets up; until
  // then the boot ends here, handing control back to the firmware.
  tlx_early_bind();
  tlx_exit(0, 0);
  for (;;) {
  }
}

}  // namespace zelvo
