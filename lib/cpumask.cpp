// Searches over CPU masks.
#include <zelvo/cpumask.h>

namespace zelvo {

int __first_cpu(const cpumask* srcp) {
  u32 n = find_next_bit(srcp->bits, NR_CPUS, 0);
  return n < NR_CPUS ? static_cast<int>(n) : NR_CPUS;
}

int __next_cpu(int n, const cpumask* srcp) {
  u32 next = find_next_bit(srcp->bits, NR_CPUS, static_cast<u32>(n + 1));
  return next < NR_CPUS ? static_cast<int>(next) : NR_CPUS;
}

int cpumask_next_and(int n, const cpumask* a, const cpumask* b) {
  for (;;) {
    n = static_cast<int>(find_next_bit(a->bits, NR_CPUS, static_cast<u32>(n + 1)));
    if (n >= nr_cpu_ids) return n;
    if (b->bits[0] & (1u << n)) return n;
  }
}

}  // namespace zelvo
