// The preemption count. Until tasks switch, the running task's count is
// kept per CPU (it moves into the task's thread information with them).
#include <asm/smp.h>
#include <zelvo/compiler.h>
#include <zelvo/cpumask.h>
#include <zelvo/preempt.h>

namespace zelvo {

namespace {
u32 preempt_count_of[NR_CPUS];
}

u32 preempt_count() { return preempt_count_of[smp_processor_id()]; }

void preempt_count_set(u32 count) { preempt_count_of[smp_processor_id()] = count; }

void preempt_count_add(u32 value) {
  preempt_count_of[smp_processor_id()] += value;
  barrier();
}

void preempt_count_sub(u32 value) {
  barrier();
  preempt_count_of[smp_processor_id()] -= value;
}

}  // namespace zelvo
