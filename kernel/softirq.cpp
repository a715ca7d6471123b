// Softirqs: per-CPU pending bits and the handler table. Pending softirqs run
// when softirq processing is enabled again or through do_softirq; the
// per-CPU service threads and the interrupt-exit path come with the
// interrupt layer.
#include <zelvo/bottom_half.h>
#include <zelvo/config.h>
#include <zelvo/interrupt.h>
#include <zelvo/preempt.h>
#include <zelvo/smp.h>
#include <asm/irqflags.h>

namespace zelvo {

namespace {

softirq_action softirq_vec[NR_SOFTIRQS];
u32 pending[NR_CPUS];

void run_pending() {
  preempt_count_add(SOFTIRQ_OFFSET);
  u32 todo;
  while ((todo = pending[smp_processor_id()]) != 0) {
    pending[smp_processor_id()] = 0;
    arch_local_irq_enable();
    for (int nr = 0; nr < NR_SOFTIRQS; ++nr)
      if ((todo & (1u << nr)) && softirq_vec[nr].action) softirq_vec[nr].action(&softirq_vec[nr]);
    arch_local_irq_disable();
  }
  preempt_count_sub(SOFTIRQ_OFFSET);
}

}  // namespace

void open_softirq(int nr, void (*action)(softirq_action* self)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned int nr) { pending[smp_processor_id()] |= 1u << nr; }

void raise_softirq_irqoff(unsigned int nr) { __raise_softirq_irqoff(nr); }

void raise_softirq(unsigned int nr) {
  u32 flags = arch_local_irq_save();
  raise_softirq_irqoff(nr);
  arch_local_irq_restore(flags);
}

u32 local_softirq_pending() { return pending[smp_processor_id()]; }

void do_softirq() {
  if (in_irq_serving_context() || softirq_count()) return;
  u32 flags = arch_local_irq_save();
  if (local_softirq_pending()) run_pending();
  arch_local_irq_restore(flags);
}

void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }

void local_bh_enable_ip(uintptr_t) {
  preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
  if (local_softirq_pending()) do_softirq();
}

u32 softirq_count() { return preempt_count() & SOFTIRQ_MASK; }

// The tasklet lists and their softirq handlers come with the interrupt
// layer; nothing to open before them.
void softirq_init() {}

}  // namespace zelvo
