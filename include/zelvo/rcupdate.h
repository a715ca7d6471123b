// Read-copy update: read-side sections, publication and grace periods.
#pragma once

#include <zelvo/compiler.h>

namespace zelvo {

// A read-side section of the sched flavour: the kernel is not preemptive, so
// it only has to keep the compiler from moving accesses out of it.
inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }

// Publishes a pointer to an object whose contents are complete: the stores
// that filled it are ordered before the store of the pointer.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
// Stores a pointer that needs no ordering (null, or an object already seen).
#define RCU_INIT_POINTER(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELAXED)
// Reads a published pointer once; the processor orders the accesses through
// it after the load.
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_RELAXED)

// Returns after every CPU has passed a quiescent state.
void synchronize_sched();

// A callback queued for the end of a grace period, embedded in the object it
// frees.
struct rcu_head {
  rcu_head* next;
  void (*func)(rcu_head* head);
};

// Queues func(head) to run once every read-side section that may still see
// the object has ended.
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));
// Waits for a grace period and runs every callback queued before the call.
void rcu_barrier();

// Start-up: prepares the grace-period state of every CPU.
void rcu_init();

// The idle loop tells RCU that this CPU enters or leaves its idle state.
void rcu_idle_enter();
void rcu_idle_exit();

}  // namespace zelvo
