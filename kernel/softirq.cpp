// Softirq disabling. Until tasks switch, the running task's preemption count
// is kept per CPU; no softirq can be pending before the softirq vectors
// exist, so enabling again has nothing to run.
#include <asm/smp.h>
#include <zelvo/bottom_half.h>
#include <zelvo/compiler.h>
#include <zelvo/cpumask.h>

namespace zelvo {

namespace {
u32 preempt_count_of[NR_CPUS];
}

void local_bh_disable() {
  preempt_count_of[smp_processor_id()] += SOFTIRQ_DISABLE_OFFSET;
  barrier();
}

void local_bh_enable_ip(uintptr_t) {
  barrier();
  preempt_count_of[smp_processor_id()] -= SOFTIRQ_DISABLE_OFFSET;
}

u32 softirq_count() { return preempt_count_of[smp_processor_id()] & SOFTIRQ_MASK; }

}  // namespace zelvo
