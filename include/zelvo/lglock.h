// Local-global locks: one spinlock per CPU. A local holder takes its own
// CPU's lock; a global holder takes all of them in ascending CPU order.
#pragma once

#include <zelvo/cpumask.h>
#include <zelvo/spinlock.h>

namespace zelvo {

struct lglock {
  spinlock* lock;  // the first CPU's lock; CPU n's is lock[n]
};

// Defines an lglock with its per-CPU lock words, all 0.
#define DEFINE_LGLOCK(name)                                   \
  ::zelvo::spinlock name##_lock_words[::zelvo::NR_CPUS];     \
  ::zelvo::lglock name = {name##_lock_words}

void lg_lock_init(lglock* lg, const char* name);
void lg_local_lock(lglock* lg);
void lg_local_unlock(lglock* lg);
void lg_local_lock_cpu(lglock* lg, u32 cpu);
void lg_local_unlock_cpu(lglock* lg, u32 cpu);
void lg_global_lock(lglock* lg);
void lg_global_unlock(lglock* lg);

}  // namespace zelvo
