// The CPU maps. Start-up marks the boot CPU in each; the second hardware
// thread is added when it is brought up.
#include <zelvo/cpumask.h>

namespace zelvo {

cpumask __cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask;
int nr_cpu_ids = NR_CPUS;

namespace {

void assign(cpumask& m, int cpu, bool set) {
  if (cpu < 0 || cpu >= NR_CPUS) return;
  u32 bit = 1u << (cpu % 32);
  if (set) __atomic_fetch_or(&m.bits[cpu / 32], bit, __ATOMIC_RELAXED);
  else __atomic_fetch_and(&m.bits[cpu / 32], ~bit, __ATOMIC_RELAXED);
}

}  // namespace

void set_cpu_possible(int cpu, bool possible) { assign(__cpu_possible_mask, cpu, possible); }
void set_cpu_present(int cpu, bool present) { assign(__cpu_present_mask, cpu, present); }
void set_cpu_online(int cpu, bool online) { assign(__cpu_online_mask, cpu, online); }
void set_cpu_active(int cpu, bool active) { assign(__cpu_active_mask, cpu, active); }

}  // namespace zelvo
