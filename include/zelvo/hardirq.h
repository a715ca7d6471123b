// Interrupt context: entering and leaving a hardware interrupt, and the
// tests of the preemption count that tell which context code runs in.
#pragma once

#include <zelvo/preempt.h>

namespace zelvo {

inline constexpr u32 HARDIRQ_OFFSET = 0x10000;
inline constexpr u32 NMI_OFFSET = 0x4000000;
// Hard interrupt, softirq (serving or disabled) or NMI.
inline constexpr u32 IN_INTERRUPT_MASK = 0x7ffff00;

inline u32 hardirq_count() { return preempt_count() & HARDIRQ_MASK; }
inline bool in_irq() { return hardirq_count() != 0; }
// Serving softirqs (an odd multiple of SOFTIRQ_OFFSET).
inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
inline bool in_interrupt() { return preempt_count() & IN_INTERRUPT_MASK; }
inline bool in_nmi() { return preempt_count() & NMI_MASK; }

// Bracket every hardware interrupt: irq_exit runs the softirqs the
// interrupt raised, and returns with interrupts disabled.
void irq_enter();
void irq_exit();

}  // namespace zelvo
