// Softirq disabling: the softirq part of the running task's preemption
// count. No softirq can be pending before the softirq vectors exist, so
// enabling again has nothing to run.
#include <zelvo/bottom_half.h>
#include <zelvo/preempt.h>

namespace zelvo {

void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }

void local_bh_enable_ip(uintptr_t) { preempt_count_sub(SOFTIRQ_DISABLE_OFFSET); }

u32 softirq_count() { return preempt_count() & SOFTIRQ_MASK; }

// The tasklet lists and their softirq handlers come with the softirq
// vectors; nothing to open before them.
void softirq_init() {}

}  // namespace zelvo
