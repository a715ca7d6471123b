// Sleepable RCU: read-side sections that may sleep, in domains of their own;
// an updater waits only for the readers of its domain.
#pragma once

#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

namespace zelvo {

// One CPU's reader counts of a domain, per slot.
struct srcu_struct_array {
  u32 reader_count[2];  // entries minus exits on this CPU; only the sum over CPUs means anything
  u32 reader_seq[2];    // entries ever made on this CPU
};

// A list of callbacks: the head, and the address of the last next-pointer.
struct rcu_batch {
  rcu_head* head;
  rcu_head** tail;
};

struct srcu_struct {
  u32 completed;  // slot flips; bit 0 is the slot new readers use
  srcu_struct_array* per_cpu_ref;
  spinlock queue_lock;  // guards batch_queue and running
  u8 running;           // someone owns the processing
  rcu_batch batch_queue;   // newly queued
  rcu_batch batch_check0;  // waiting for the first check
  rcu_batch batch_check1;  // waiting for the second check, after a flip
  rcu_batch batch_done;    // ready to invoke
  delayed_work work;       // runs process_srcu on the system workqueue
};

inline constexpr int SRCU_TRYCOUNT = 2;
inline constexpr int SRCU_EXP_TRYCOUNT = 12;
inline constexpr u32 SRCU_INTERVAL_US = 5;
inline constexpr int SRCU_CALLBACK_BATCH = 10;

// 0, or -ENOMEM when the per-CPU records cannot be allocated.
int init_srcu_struct(srcu_struct* sp);
// Frees the per-CPU records, unless a reader is still inside (a warning).
void cleanup_srcu_struct(srcu_struct* sp);

// Enter and leave a read-side section; the slot index passes from one to
// the other. Not from interrupt handlers.
int __srcu_read_lock(srcu_struct* sp);
void __srcu_read_unlock(srcu_struct* sp, int idx);
inline int srcu_read_lock(srcu_struct* sp) { return __srcu_read_lock(sp); }
inline void srcu_read_unlock(srcu_struct* sp, int idx) { __srcu_read_unlock(sp, idx); }

// Queues func(head) for after a grace period of the domain.
void call_srcu(srcu_struct* sp, rcu_head* head, rcu_callback_t func);
// Wait for a grace period of the domain; they sleep.
void synchronize_srcu(srcu_struct* sp);
void synchronize_srcu_expedited(srcu_struct* sp);
void srcu_barrier(srcu_struct* sp);
u32 srcu_batches_completed(srcu_struct* sp);

// The domain's work function: moves queued callbacks on, checks the
// slots, invokes up to SRCU_CALLBACK_BATCH ready callbacks, and queues
// itself again a jiffy later while anything is left.
void process_srcu(work_struct* work);

}  // namespace zelvo
