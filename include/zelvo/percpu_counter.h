// Per-CPU counters: a 64-bit count whose updates collect in a per-CPU delta
// and reach the shared count in batches. The shared count is a cheap
// approximation; the sum over the CPUs is exact.
#pragma once

#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct percpu_counter {
  spinlock lock;
  s64 count;
  s32* counters;  // per-CPU deltas, each strictly within the adders' batch
};

// The batch used by adders that do not choose one.
extern int percpu_counter_batch;

// 0, or -ENOMEM when the deltas cannot be allocated (count and lock are set
// all the same).
int __percpu_counter_init(percpu_counter* fbc, s64 amount);
inline int percpu_counter_init(percpu_counter* fbc, s64 amount) { return __percpu_counter_init(fbc, amount); }
void percpu_counter_destroy(percpu_counter* fbc);
void percpu_counter_set(percpu_counter* fbc, s64 amount);
void __percpu_counter_add(percpu_counter* fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter* fbc);
// 1, 0 or -1 as the counter is above, at or below rhs.
int percpu_counter_compare(percpu_counter* fbc, s64 rhs);
int percpu_counter_startup();

inline void percpu_counter_add(percpu_counter* fbc, s64 amount) {
  __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
inline void percpu_counter_inc(percpu_counter* fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(percpu_counter* fbc) { percpu_counter_add(fbc, -1); }
inline void percpu_counter_sub(percpu_counter* fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
inline s64 percpu_counter_sum(percpu_counter* fbc) { return __percpu_counter_sum(fbc); }
inline s64 percpu_counter_sum_positive(percpu_counter* fbc) {
  s64 sum = __percpu_counter_sum(fbc);
  return sum < 0 ? 0 : sum;
}
// The shared count, read once without the lock (on the board the two halves
// may come from different updates, as with any unlocked approximate read).
inline s64 percpu_counter_read(const percpu_counter* fbc) { return *static_cast<const volatile s64*>(&fbc->count); }
// The same, 0 when negative (deltas still to come may make up for it).
inline s64 percpu_counter_read_positive(const percpu_counter* fbc) {
  s64 count = percpu_counter_read(fbc);
  return count >= 0 ? count : 0;
}
inline bool percpu_counter_initialized(const percpu_counter* fbc) { return fbc->counters != nullptr; }

}  // namespace zelvo
