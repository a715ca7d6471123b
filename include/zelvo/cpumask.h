// CPU masks: bitmaps of the build's CPU count, and the masks and limits that
// the scheduler keeps.
#pragma once

#include <zelvo/bitmap.h>

namespace zelvo {

// The two hardware threads of the SoC.
inline constexpr int NR_CPUS = 2;

struct cpumask {
  u32 bits[BITS_TO_LONGS(NR_CPUS)];
};

// First set CPU of the mask, or NR_CPUS for none.
int __first_cpu(const cpumask* srcp);
// First set CPU after n, or NR_CPUS for none.
int __next_cpu(int n, const cpumask* srcp);
// First CPU after n set in both masks; nr_cpu_ids or above when none.
int cpumask_next_and(int n, const cpumask* a, const cpumask* b);

// The run-time number of CPU ids, and the CPUs that can ever come online.
extern int nr_cpu_ids;
extern const cpumask* const cpu_possible_mask;

// Walks the set CPUs of a mask, in ascending order.
#define for_each_cpu(cpu, mask) \
  for ((cpu) = __first_cpu(mask); (cpu) < nr_cpu_ids; (cpu) = __next_cpu((cpu), (mask)))
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)

}  // namespace zelvo
