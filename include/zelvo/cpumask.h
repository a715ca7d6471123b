// The CPU maps: which CPUs exist, are present, online and active. Two CPUs
// at most, so each map is one word.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 NR_CPUS = 2;

struct cpumask {
  u32 bits;
};

extern cpumask __cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask;
extern u32 nr_cpu_ids;

inline const cpumask* cpu_possible_mask = &__cpu_possible_mask;
inline const cpumask* cpu_online_mask = &__cpu_online_mask;

inline bool cpumask_test(const cpumask& m, u32 cpu) { return cpu < NR_CPUS && (m.bits >> cpu) & 1; }
inline bool cpu_online(u32 cpu) { return cpumask_test(__cpu_online_mask, cpu); }
inline bool cpu_possible(u32 cpu) { return cpumask_test(__cpu_possible_mask, cpu); }

void set_cpu_possible(u32 cpu, bool possible);
void set_cpu_present(u32 cpu, bool present);
void set_cpu_online(u32 cpu, bool online);
void set_cpu_active(u32 cpu, bool active);

}  // namespace zelvo
