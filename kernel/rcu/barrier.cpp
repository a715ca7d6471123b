// Barriers: wait until every callback already queued on any CPU has run, by
// queueing one more callback behind them on each CPU that has some.
#include "tree.h"
#include <zelvo/mutex.h>

#include <zelvo/bug.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

void rcu_barrier_callback(rcu_head* head) {
  rcu_data* rdp = container_of(head, rcu_data, barrier_head);
  rcu_state* rsp = rdp->state;
  if (atomic_dec_return(&rsp->barrier_pending) == 0) complete(&rsp->barrier_done);
}

// Runs on the CPU whose list gets the barrier callback, interrupts off.
void rcu_barrier_func(void* arg) {
  auto* rsp = static_cast<rcu_state*>(arg);
  rcu_data* rdp = &rsp->cpu_data[smp_processor_id()];
  atomic_inc(&rsp->barrier_pending);
  rsp->queue_fn(&rdp->barrier_head, rcu_barrier_callback);
}

// Queues the barrier callback behind the callbacks of cpu, on that CPU:
// its list is touched only there, with interrupts off.
void run_on_cpu(int cpu, rcu_state* rsp) { smp_call_function_single(cpu, rcu_barrier_func, rsp, 1); }

void _rcu_barrier(rcu_state* rsp) {
  u32 snap = read_once(rsp->barrier_sequence) + 1;
  mutex_lock(&rsp->barrier_mutex);
  smp_mb();
  // A barrier that started after this call read the sequence covered it.
  // When one was in flight at that moment (odd sequence), it may have
  // passed this CPU before the caller's callbacks were queued: only the
  // next one counts.
  if (gp_reached(read_once(rsp->barrier_sequence), (snap + 2) & ~1u)) {
    smp_mb();
    mutex_unlock(&rsp->barrier_mutex);
    return;
  }
  write_once(rsp->barrier_sequence, rsp->barrier_sequence + 1);
  WARN_ON_ONCE(!(rsp->barrier_sequence & 1));
  smp_mb();
  init_completion(&rsp->barrier_done);
  atomic_set(&rsp->barrier_pending, 1);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (!cpu_possible(cpu) || !cpu_online(cpu)) continue;
    if (read_once(rsp->cpu_data[cpu].cb_count)) run_on_cpu(cpu, rsp);
  }
  if (atomic_dec_return(&rsp->barrier_pending) == 0) complete(&rsp->barrier_done);
  smp_mb();
  write_once(rsp->barrier_sequence, rsp->barrier_sequence + 1);
  WARN_ON_ONCE(rsp->barrier_sequence & 1);
  smp_mb();
  rcu_wait_for_completion(rsp, &rsp->barrier_done);
  mutex_unlock(&rsp->barrier_mutex);
}

}  // namespace

void rcu_barrier_bh() { _rcu_barrier(&rcu_bh_state); }
void rcu_barrier_sched() { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier() { _rcu_barrier(&rcu_sched_state); }

}  // namespace zelvo
