// CPU masks: bitmaps of the build's CPU count, and the maps of which CPUs
// exist, are present, online and active.
#pragma once

#include <zelvo/bitmap.h>
#include <zelvo/config.h>

namespace zelvo {

struct cpumask {
  u32 bits[BITS_TO_LONGS(NR_CPUS)];
};

// First set CPU of the mask, or NR_CPUS for none.
int __first_cpu(const cpumask* srcp);
// First set CPU after n, or NR_CPUS for none.
int __next_cpu(int n, const cpumask* srcp);
// First CPU after n set in both masks; nr_cpu_ids or above when none.
int cpumask_next_and(int n, const cpumask* a, const cpumask* b);

// The run-time number of CPU ids: the highest possible CPU number + 1.
extern int nr_cpu_ids;

extern cpumask __cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask;
inline const cpumask* const cpu_possible_mask = &__cpu_possible_mask;
inline const cpumask* const cpu_present_mask = &__cpu_present_mask;
inline const cpumask* const cpu_online_mask = &__cpu_online_mask;
inline const cpumask* const cpu_active_mask = &__cpu_active_mask;

inline bool cpumask_test_cpu(int cpu, const cpumask* m) {
  return cpu >= 0 && cpu < NR_CPUS && (m->bits[cpu / 32] >> (cpu % 32)) & 1;
}
inline bool cpu_possible(int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline bool cpu_present(int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
inline bool cpu_online(int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_active(int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }

void set_cpu_possible(int cpu, bool possible);
void set_cpu_present(int cpu, bool present);
void set_cpu_online(int cpu, bool online);
void set_cpu_active(int cpu, bool active);

// Walks the set CPUs of a mask, in ascending order.
#define for_each_cpu(cpu, mask) \
  for ((cpu) = __first_cpu(mask); (cpu) < nr_cpu_ids; (cpu) = __next_cpu((cpu), (mask)))
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)

}  // namespace zelvo
