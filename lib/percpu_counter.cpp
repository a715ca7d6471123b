// Per-CPU counters. The common path of an addition touches only the calling
// CPU's 32-bit delta, without a lock; the lock is taken to fold a delta that
// reached the batch, to set and to sum.
#include <zelvo/bitmap.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/percpu.h>
#include <zelvo/percpu_counter.h>

namespace zelvo {

int percpu_counter_batch = 32;

int __percpu_counter_init(percpu_counter* fbc, s64 amount) {
  spin_lock_init(&fbc->lock);
  fbc->count = amount;
  fbc->counters = static_cast<s32*>(__alloc_percpu(sizeof(s32), alignof(s32)));
  return fbc->counters ? 0 : -ENOMEM;
}

void percpu_counter_destroy(percpu_counter* fbc) {
  if (!fbc->counters) return;
  free_percpu(fbc->counters);
  fbc->counters = nullptr;
}

void percpu_counter_set(percpu_counter* fbc, s64 amount) {
  spin_lock(&fbc->lock);
  int cpu;
  for_each_possible_cpu(cpu) *per_cpu_ptr(fbc->counters, cpu) = 0;
  fbc->count = amount;
  spin_unlock(&fbc->lock);
}

void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch) {
  s32* delta = this_cpu_ptr(fbc->counters);
  s64 count = *delta + amount;
  if (count >= batch || count <= -batch) {
    spin_lock(&fbc->lock);
    fbc->count += count;
    *delta = 0;
    spin_unlock(&fbc->lock);
  } else {
    *delta = static_cast<s32>(count);
  }
}

s64 __percpu_counter_sum(percpu_counter* fbc) {
  spin_lock(&fbc->lock);
  s64 sum = fbc->count;
  int cpu;
  for_each_online_cpu(cpu) sum += *per_cpu_ptr(fbc->counters, cpu);
  spin_unlock(&fbc->lock);
  return sum;
}

int percpu_counter_compare(percpu_counter* fbc, s64 rhs) {
  s64 count = percpu_counter_read(fbc);
  s64 margin = s64{percpu_counter_batch} * __bitmap_weight(cpu_online_mask->bits, NR_CPUS);
  // Far enough from rhs, the shared count alone decides.
  if (count - rhs > margin) return 1;
  if (rhs - count > margin) return -1;
  count = __percpu_counter_sum(fbc);
  return count > rhs ? 1 : count < rhs ? -1 : 0;
}

int percpu_counter_startup() {
  int twice_online = 2 * __bitmap_weight(cpu_online_mask->bits, NR_CPUS);
  percpu_counter_batch = twice_online > 32 ? twice_online : 32;
  return 0;
}
device_initcall(percpu_counter_startup);

}  // namespace zelvo
