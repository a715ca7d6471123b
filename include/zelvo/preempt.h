// The preemption and interrupt nesting count of the running thread.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 SOFTIRQ_OFFSET = 0x00000100;  // serving a software interrupt
inline constexpr u32 HARDIRQ_MASK = 0x03ff0000;
inline constexpr u32 NMI_MASK = 0x04000000;

u32 preempt_count();

// Hard interrupt, software-interrupt service or NMI.
inline bool in_irq_serving_context() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_OFFSET | NMI_MASK); }

}  // namespace zelvo
