// The update side's waits: a grace period through a queued callback, the
// synchronous calls of each flavour, the expedited form, and the small
// entry points around them.
#include "tree.h"

#include <zelvo/bottom_half.h>
#include <zelvo/interrupt.h>
#include <zelvo/moduleparam.h>
#include <zelvo/smp.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/stop_machine.h>
#include <zelvo/bug.h>

namespace zelvo {

int rcu_expedited;
module_param_named_full("rcupdate.rcu_expedited", rcu_expedited, rcu_expedited, int, 0);

void rcu_read_lock_bh() { local_bh_disable(); }
void rcu_read_unlock_bh() { local_bh_enable(); }

namespace {

struct rcu_synchronize {
  rcu_head head;
  completion done;
};

void wakeme_after_rcu(rcu_head* head) { complete(&container_of(head, rcu_synchronize, head)->done); }

rcu_state* flavor_of(call_rcu_func_t crf) {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) if (rsp->queue_fn == crf) return rsp;
  return nullptr;
}

}  // namespace

void wait_rcu_gp(call_rcu_func_t crf) {
  rcu_synchronize rcu;
  init_completion(&rcu.done);
  crf(&rcu.head, wakeme_after_rcu);
  if (rcu_state* rsp = flavor_of(crf)) rcu_wait_for_completion(rsp, &rcu.done);
  else wait_for_completion(&rcu.done);
}

void synchronize_sched() {
  if (rcu_num_online_cpus() <= 1) return;
  if (read_once(rcu_expedited)) synchronize_sched_expedited();
  else wait_rcu_gp(call_rcu_sched);
}

void synchronize_rcu_bh() {
  if (rcu_num_online_cpus() <= 1) return;
  if (read_once(rcu_expedited)) synchronize_sched_expedited();
  else wait_rcu_gp(call_rcu_bh);
}

namespace {

constexpr u32 EXPEDITED_TRUST_LIMIT = 0x1FFFFFFF;  // a quarter of the counters' range
constexpr int EXPEDITED_TRIES = 10;

// Run by the stopper of every online CPU: reaching it took each CPU
// through a context switch.
int expedited_cpu_stop(void*) {
  smp_mb();
  return 0;
}

bool expedited_covered(rcu_state* rsp, u32 number) {
  return gp_reached(static_cast<u32>(atomic_read(&rsp->expedited_completed)), number);
}

}  // namespace

// Forces a context switch on every online CPU by stopping them all at once.
// Callers arriving while another stop runs retry after a growing delay and
// return as soon as a stop that started after them has completed; after
// ten failures they wait for a normal grace period.
void synchronize_sched_expedited() {
  rcu_state* rsp = &rcu_sched_state;
  // A caller that may block on the only online CPU is a grace period.
  if (rcu_num_online_cpus() <= 1) return;
  if (gp_reached(static_cast<u32>(atomic_read(&rsp->expedited_started)),
                 static_cast<u32>(atomic_read(&rsp->expedited_completed)) + EXPEDITED_TRUST_LIMIT)) {
    wait_rcu_gp(call_rcu_sched);
    return;
  }
  u32 first = static_cast<u32>(atomic_add_return(1, &rsp->expedited_started));
  u32 snap = first;
  WARN_ON_ONCE(!cpu_online(smp_processor_id()));
  for (int failures = 1; try_stop_cpus(cpu_online_mask, expedited_cpu_stop, nullptr) == -EAGAIN; ++failures) {
    if (expedited_covered(rsp, first)) return;
    if (failures > EXPEDITED_TRIES) {
      wait_rcu_gp(call_rcu_sched);
      return;
    }
    udelay(static_cast<u32>(failures * rcu_num_online_cpus()));
    if (expedited_covered(rsp, first)) return;
    smp_mb();
    snap = static_cast<u32>(atomic_read(&rsp->expedited_started));
  }
  // Every request numbered up to snap is covered; publish that without
  // moving the counter backwards.
  for (;;) {
    u32 done = static_cast<u32>(atomic_read(&rsp->expedited_completed));
    if (gp_reached(done, snap)) break;
    if (atomic_cmpxchg(&rsp->expedited_completed, static_cast<int>(done), static_cast<int>(snap)) ==
        static_cast<int>(done))
      break;
  }
}

void synchronize_rcu_expedited() { synchronize_sched_expedited(); }

u32 rcu_batches_completed_sched() { return read_once(rcu_sched_state.gp_completed); }
u32 rcu_batches_completed_bh() { return read_once(rcu_bh_state.gp_completed); }
u32 rcu_batches_completed() { return rcu_batches_completed_sched(); }

// ---- Hooks for a torture-test module ------------------------------------------

namespace {

unsigned long rcutorture_testseq;
unsigned long rcutorture_vernum;

}  // namespace

void rcutorture_record_test_transition() {
  rcutorture_testseq++;
  rcutorture_vernum = 0;
}
void rcutorture_record_progress(unsigned long) { rcutorture_vernum++; }
void do_trace_rcu_torture_read(const char*, rcu_head*) {}
void exit_rcu() {}

}  // namespace zelvo
