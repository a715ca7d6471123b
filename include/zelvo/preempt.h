// The running task's preemption count: bits 0-7 preemption depth, 8-15
// softirq, 16-25 hard-interrupt depth, 26 NMI.
#pragma once

#include <zelvo/bottom_half.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 HARDIRQ_MASK = 0x03ff0000;
inline constexpr u32 NMI_MASK = 0x04000000;

u32 preempt_count();
void preempt_count_set(u32 count);
void preempt_count_add(u32 value);
void preempt_count_sub(u32 value);

// Hard interrupt, software-interrupt service or NMI.
inline bool in_irq_serving_context() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_OFFSET | NMI_MASK); }

}  // namespace zelvo
