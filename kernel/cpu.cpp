// The CPU maps.
#include <zelvo/cpumask.h>

namespace zelvo {

cpumask __cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask;
u32 nr_cpu_ids = NR_CPUS;

namespace {

void assign(cpumask& m, u32 cpu, bool set) {
  if (cpu >= NR_CPUS) return;
  if (set) __atomic_fetch_or(&m.bits, 1u << cpu, __ATOMIC_RELAXED);
  else __atomic_fetch_and(&m.bits, ~(1u << cpu), __ATOMIC_RELAXED);
}

}  // namespace

void set_cpu_possible(u32 cpu, bool possible) { assign(__cpu_possible_mask, cpu, possible); }
void set_cpu_present(u32 cpu, bool present) { assign(__cpu_present_mask, cpu, present); }
void set_cpu_online(u32 cpu, bool online) { assign(__cpu_online_mask, cpu, online); }
void set_cpu_active(u32 cpu, bool active) { assign(__cpu_active_mask, cpu, active); }

}  // namespace zelvo
