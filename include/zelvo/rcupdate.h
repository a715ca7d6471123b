// Read-copy update: read-side sections and grace periods.
#pragma once

#include <zelvo/compiler.h>

namespace zelvo {

// A read-side section of the sched flavour: the kernel is not preemptive, so
// it only has to keep the compiler from moving accesses out of it.
inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }

// Returns after every CPU has passed a quiescent state.
void synchronize_sched();

}  // namespace zelvo
