// Interrupt numbering of the processor: start-up of the interrupt lines,
// the dispatch of one number, the spurious count and the number bitmap.
#include <asm/bitops.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>

namespace zelvo {

atomic_t irq_err_count;
pt_regs* irq_regs[NR_CPUS];

namespace {

u32 irq_map[BITS_TO_LONGS(NR_IRQS)];

}  // namespace

void init_IRQ() {
  for (unsigned int i = 0; i < NR_IRQS; ++i) irq_modify_status(i, 0, IRQ_NOPROBE);
  arch_init_irq();
}

void do_IRQ(unsigned int irq) {
  irq_enter();
  generic_handle_irq(irq);
  irq_exit();
}

void spurious_interrupt() { atomic_inc(&irq_err_count); }

void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }

int arch_show_interrupts(seq_file* p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", static_cast<unsigned int>(atomic_read(&irq_err_count)));
  return 0;
}

int allocate_irqno() {
  for (;;) {
    u32 irq = find_next_zero_bit(irq_map, NR_IRQS, 0);
    if (irq >= NR_IRQS) return -ENOSPC;
    if (!test_and_set_bit(irq, irq_map)) return static_cast<int>(irq);
  }
}

void free_irqno(unsigned int irq) { clear_bit(irq, irq_map); }

void alloc_legacy_irqno() {
  for (unsigned int i = 0; i <= 16; ++i) BUG_ON(test_and_set_bit(i, irq_map));
}

}  // namespace zelvo
