// Read-copy update: read-side sections, publication, grace periods and the
// callbacks that run after them.
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/types.h>

namespace zelvo {

// A read-side section of the sched flavour: the kernel is not preemptive, so
// code that neither sleeps nor switches context is one; the calls only keep
// the compiler from moving accesses out of it.
inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }
inline void rcu_read_lock_sched() { barrier(); }
inline void rcu_read_unlock_sched() { barrier(); }
// A read-side section of the bh flavour runs with softirqs disabled.
void rcu_read_lock_bh();
void rcu_read_unlock_bh();

// Publishes a pointer to an object whose contents are complete: the stores
// that filled it are ordered before the store of the pointer.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
// Stores a pointer that needs no ordering (null, or an object already seen).
#define RCU_INIT_POINTER(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELAXED)
// Reads a published pointer once; the accesses through it are ordered after
// the load. The board's processor keeps dependent loads in order, so the
// target needs no barrier; the hosted build, whose CPUs may be host threads,
// asks the host for an acquire (free on the common hosts, and what the
// thread sanitizer needs to pair it with rcu_assign_pointer).
#ifdef ZELVO_HOSTED
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#else
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_RELAXED)
#endif

// A callback queued for the end of a grace period, embedded in the object it
// frees. func below 4096 marks a kfree callback: it is then the offset of
// the head inside the object to free.
struct rcu_head {
  rcu_head* next;
  void (*func)(rcu_head* head);
};
using rcu_callback_t = void (*)(rcu_head* head);
using call_rcu_func_t = void (*)(rcu_head* head, rcu_callback_t func);

// Queue func(head) to run once every read-side section of the flavour that
// may still see the object has ended. Callable with interrupts off; never
// sleep.
void call_rcu_sched(rcu_head* head, rcu_callback_t func);
void call_rcu_bh(rcu_head* head, rcu_callback_t func);
// The plain entry point is the sched flavour.
inline void call_rcu(rcu_head* head, rcu_callback_t func) { call_rcu_sched(head, func); }
// Frees the object that holds head at byte offset (below 4096) with kfree
// after a sched grace period.
void kfree_call_rcu(rcu_head* head, unsigned long offset);

// Queue a callback through crf and sleep until it ran.
void wait_rcu_gp(call_rcu_func_t crf);
// Return after a grace period of the flavour; they sleep.
void synchronize_sched();
void synchronize_rcu_bh();
inline void synchronize_rcu() { synchronize_sched(); }
// Return after every online CPU passed a context switch, sooner than a
// normal grace period.
void synchronize_sched_expedited();
void synchronize_rcu_expedited();

// Return after every callback queued before the call has run.
void rcu_barrier();
void rcu_barrier_sched();
void rcu_barrier_bh();

// Numbers of the last completed grace periods.
u32 rcu_batches_completed();
u32 rcu_batches_completed_sched();
u32 rcu_batches_completed_bh();

// Ask the grace-period thread for a forcing pass now.
void rcu_force_quiescent_state();
void rcu_sched_force_quiescent_state();
void rcu_bh_force_quiescent_state();

// Non-zero makes the synchronous waits take the expedited path.
extern int rcu_expedited;
// 0 until the scheduler starts, then 1.
extern int rcu_scheduler_active;

// Start-up: the per-flavour state, the softirq, the CPUs online so far.
void rcu_init();
// The first task is about to be scheduled.
void rcu_scheduler_starting();

// Idle tracking: the idle loop around its wait, interrupt entry and exit,
// non-maskable entry and exit.
void rcu_idle_enter();
void rcu_idle_exit();
void rcu_irq_enter();
void rcu_irq_exit();
void rcu_nmi_enter();
void rcu_nmi_exit();
// 1 while the calling CPU is idle for RCU.
int rcu_is_cpu_idle();

// No stall warning until the next grace period starts.
void rcu_cpu_stall_reset();
// The stall timeout in jiffies.
u32 rcu_jiffies_till_stall_check();

// Hooks for a torture-test module, and the task-exit hook.
void rcutorture_record_test_transition();
void rcutorture_record_progress(unsigned long vernum);
void do_trace_rcu_torture_read(const char* rcutorturename, rcu_head* rhp);
void exit_rcu();

}  // namespace zelvo

#include <zelvo/rcutree.h>
