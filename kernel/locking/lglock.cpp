// Local-global locks. None of these operations touches interrupts or
// softirqs; a caller that needs them off turns them off itself.
#include <zelvo/smp.h>
#include <zelvo/lglock.h>

namespace zelvo {

// The lock words start at 0: nothing to do.
void lg_lock_init(lglock*, const char*) {}

void lg_local_lock(lglock* lg) { _raw_spin_lock(&lg->lock[smp_processor_id()]); }
void lg_local_unlock(lglock* lg) { arch_spin_unlock(&lg->lock[smp_processor_id()]); }
void lg_local_lock_cpu(lglock* lg, u32 cpu) { _raw_spin_lock(&lg->lock[cpu]); }
void lg_local_unlock_cpu(lglock* lg, u32 cpu) { arch_spin_unlock(&lg->lock[cpu]); }

void lg_global_lock(lglock* lg) {
  for (int cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++)
    if (cpu_possible(cpu)) _raw_spin_lock(&lg->lock[cpu]);
}

void lg_global_unlock(lglock* lg) {
  for (int cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++)
    if (cpu_possible(cpu)) arch_spin_unlock(&lg->lock[cpu]);
}

}  // namespace zelvo
