// Interrupt-safe work: callbacks queued from any context, even with
// interrupts off, that run soon after in hard-interrupt context on the CPU
// that queued them (at its next timer tick).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 IRQ_WORK_PENDING = 0x1;  // queued, not yet started
inline constexpr u32 IRQ_WORK_BUSY = 0x2;     // queued or running
inline constexpr u32 IRQ_WORK_LAZY = 0x4;     // no hurry: raise no interrupt for it

struct irq_work {
  u32 flags;
  irq_work* next;
  void (*func)(irq_work* work);
};

inline void init_irq_work(irq_work* work, void (*func)(irq_work*)) {
  work->flags = 0;
  work->next = nullptr;
  work->func = func;
}

// Claims and queues work on this CPU; false (nothing done) when it is
// pending already.
bool irq_work_queue(irq_work* work);
// Runs this CPU's queued items; hard-interrupt context, interrupts off.
void irq_work_run();
// Busy-waits until work is neither queued nor running.
void irq_work_sync(irq_work* work);
// Whether this CPU has queued items.
bool irq_work_needs_cpu();
// Would raise a self-interrupt; this architecture has none for it.
void arch_irq_work_raise();

}  // namespace zelvo
