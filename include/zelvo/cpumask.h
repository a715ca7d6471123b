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

// The four maps: CPUs that can ever exist, that are physically present,
// that run the kernel, and that the scheduler may place tasks on. The
// pointers below are the read-only views that everybody else uses.
extern cpumask cpu_possible_bits, cpu_present_bits, cpu_online_bits, cpu_active_bits;
inline const cpumask* const cpu_possible_mask = &cpu_possible_bits;
inline const cpumask* const cpu_present_mask = &cpu_present_bits;
inline const cpumask* const cpu_online_mask = &cpu_online_bits;
inline const cpumask* const cpu_active_mask = &cpu_active_bits;

// Every CPU of the build.
extern const cpumask cpu_all_bits;
// Word 0 empty, word i + 1 the mask of CPU i alone.
extern const cpumask cpu_bit_bitmap[33];
inline const cpumask* get_cpu_mask(int cpu) { return &cpu_bit_bitmap[1 + cpu % 32]; }

// Masks change under their readers (another CPU sets or clears its bit):
// the word is read in one access.
inline bool cpumask_test_cpu(int cpu, const cpumask* m) {
  return cpu >= 0 && cpu < NR_CPUS && (__atomic_load_n(&m->bits[cpu / 32], __ATOMIC_RELAXED) >> (cpu % 32)) & 1;
}
// Atomic bit changes, safe without a lock.
inline void cpumask_set_cpu(int cpu, cpumask* m) {
  if (cpu >= 0 && cpu < NR_CPUS) __atomic_fetch_or(&m->bits[cpu / 32], 1u << (cpu % 32), __ATOMIC_RELAXED);
}
inline void cpumask_clear_cpu(int cpu, cpumask* m) {
  if (cpu >= 0 && cpu < NR_CPUS) __atomic_fetch_and(&m->bits[cpu / 32], ~(1u << (cpu % 32)), __ATOMIC_RELAXED);
}
inline int cpumask_weight(const cpumask* m) {
  int n = 0;
  for (const u32& word : m->bits) n += __builtin_popcount(__atomic_load_n(&word, __ATOMIC_RELAXED));
  return n;
}
// Replaces a mask that others may be testing meanwhile: each word in one
// store.
inline void cpumask_copy(cpumask* dst, const cpumask* src) {
  for (u32 i = 0; i < sizeof(dst->bits) / sizeof(dst->bits[0]); ++i)
    __atomic_store_n(&dst->bits[i], src->bits[i], __ATOMIC_RELAXED);
}

inline bool cpu_possible(int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline bool cpu_present(int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
inline bool cpu_online(int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_active(int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }

void set_cpu_possible(int cpu, bool possible);
void set_cpu_present(int cpu, bool present);
void set_cpu_online(int cpu, bool online);
void set_cpu_active(int cpu, bool active);
// Copy a whole map.
void init_cpu_possible(const cpumask* src);
void init_cpu_present(const cpumask* src);
void init_cpu_online(const cpumask* src);

// Walks the set CPUs of a mask, in ascending order.
#define for_each_cpu(cpu, mask) \
  for ((cpu) = __first_cpu(mask); (cpu) < nr_cpu_ids; (cpu) = __next_cpu((cpu), (mask)))
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

}  // namespace zelvo
