// For tests of deferred messages: runs the CPU's interrupt-safe work as
// the tick does, in hard-interrupt context with interrupts off.
#pragma once

#include <asm/irqflags.h>

#include <zelvo/hardirq.h>
#include <zelvo/irq_work.h>
#include <zelvo/preempt.h>

namespace zelvo::ktest {

inline void run_tick_work() {
  u32 flags = arch_local_irq_save();
  preempt_count_add(HARDIRQ_OFFSET);
  irq_work_run();
  preempt_count_sub(HARDIRQ_OFFSET);
  arch_local_irq_restore(flags);
}

}  // namespace zelvo::ktest
