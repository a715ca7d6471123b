// The running task's preemption count: bits 0-7 preemption depth, 8-15
// softirq, 16-25 hard-interrupt depth, 26 NMI.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

u32 preempt_count();
void preempt_count_set(u32 count);
void preempt_count_add(u32 value);
void preempt_count_sub(u32 value);

}  // namespace zelvo
