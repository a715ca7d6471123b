// The processor's own interrupt lines (Cause IP0-IP7) as interrupts 97 to
// 104: masked and unmasked through the Status interrupt-mask bits.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdomain.h>
#include <zelvo/panic.h>

namespace zelvo {

namespace {

constexpr u32 ST0_IM = 0xff00;
constexpr u32 CAUSEF_IP = 0xff00;
constexpr u32 CONFIG3_MT = 1u << 2;

u32 line_bit(const irq_data* d) { return 0x100u << (d->irq - MIPS_CPU_IRQ_BASE); }

void clear_c0_cause(u32 bits) { write_c0<CP0_CAUSE>(read_c0<CP0_CAUSE>() & ~bits); }

// The software lines on a processor with the multithreading extension: the
// line's pending bit in Cause is cleared as it is taken. This core has no
// such extension, so no other virtual processor needs holding.
unsigned int mips_mt_cpu_irq_startup(irq_data* d) {
  u32 flags = arch_local_irq_save();
  clear_c0_cause(line_bit(d));
  unmask_mips_irq(d);
  arch_local_irq_restore(flags);
  return 0;
}

void mips_mt_cpu_irq_ack(irq_data* d) {
  u32 flags = arch_local_irq_save();
  clear_c0_cause(line_bit(d));
  mask_mips_irq(d);
  arch_local_irq_restore(flags);
}

irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

irq_chip mips_mt_cpu_irq_controller = {
    .name = "MIPS",
    .irq_startup = mips_mt_cpu_irq_startup,
    .irq_ack = mips_mt_cpu_irq_ack,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mips_mt_cpu_irq_ack,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

irq_chip* last_chosen_chip;

bool cpu_has_mipsmt() { return read_c0<CP0_CONFIG, 3>() & CONFIG3_MT; }

const irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

}  // namespace

void mask_mips_irq(irq_data* d) {
  write_c0_status(read_c0_status() & ~line_bit(d));
  irq_enable_hazard();  // the same execution hazard barrier
}

void unmask_mips_irq(irq_data* d) {
  write_c0_status(read_c0_status() | line_bit(d));
  irq_enable_hazard();
}

void mips_cpu_irq_init() {
  write_c0_status(read_c0_status() & ~ST0_IM);
  clear_c0_cause(CAUSEF_IP);
  for (unsigned int irq = MIPS_CPU_IRQ_BASE; irq < MIPS_CPU_IRQ_BASE + 8; ++irq)
    irq_set_chip_and_handler(irq, &mips_cpu_irq_controller, handle_percpu_irq);
}

int mips_cpu_intc_map(irq_domain*, unsigned int irq, irq_hw_number_t hw) {
  irq_chip* chip = (hw < 2 && cpu_has_mipsmt()) ? &mips_mt_cpu_irq_controller : &mips_cpu_irq_controller;
  last_chosen_chip = chip;
  irq_set_chip_and_handler(irq, chip, handle_percpu_irq);
  return 0;
}

int mips_cpu_intc_init(device_node* of_node, device_node*) {
  write_c0_status(read_c0_status() & ~ST0_IM);
  clear_c0_cause(CAUSEF_IP);
  if (!irq_domain_add_legacy(of_node, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops, nullptr))
    panic("Failed to add irqdomain for MIPS CPU\n");
  return 0;
}

}  // namespace zelvo
