// Expedited grace periods: every online CPU stopped at once instead of a
// normal grace period, and callers that find another stop in progress.
#include "../sched/ktest_cpu1.h"
#include "tree.h"

#include <zelvo/ktest.h>
#include <zelvo/stop_machine.h>

namespace zelvo {
namespace {

using ktest::run_in_thread;

rcu_state* const rsp = &rcu_sched_state;

u32 started() { return static_cast<u32>(atomic_read(&rsp->expedited_started)); }
u32 completed() { return static_cast<u32>(atomic_read(&rsp->expedited_completed)); }

KTEST(rcu_expedited, stops_both_cpus_without_a_normal_grace_period) {
  ktest::with_stopping_cpu1([] {
    KASSERT(run_in_thread([] {
      u32 batches = rcu_batches_completed();
      u32 number = started() + 1;
      synchronize_sched_expedited();
      (void)KEXPECT_EQ(started(), number);
      (void)KEXPECT_EQ(completed(), number);
      (void)KEXPECT_EQ(rcu_batches_completed(), batches);
    }));
  });
}

struct inside_stop {
  u32 batches_before;
  u32 batches_after;
  u32 number;
};

// Runs while a stop holds every CPU: a later expedited request has already
// completed (as one arriving meanwhile would), so this one needs no stop
// of its own and no normal grace period either.
int expedite_during_a_stop(void* arg) {
  auto* seen = static_cast<inside_stop*>(arg);
  atomic_set(&rsp->expedited_completed, static_cast<int>(started() + 1));
  seen->batches_before = rcu_batches_completed();
  seen->number = started() + 1;
  synchronize_sched_expedited();
  seen->batches_after = rcu_batches_completed();
  return 0;
}

KTEST(rcu_expedited, a_caller_during_another_stop_returns_once_covered) {
  static inside_stop seen;
  ktest::with_stopping_cpu1([] {
    KASSERT(run_in_thread([] {
      cpumask cpu0 = {{0x1}};
      (void)KEXPECT_EQ(stop_cpus(&cpu0, expedite_during_a_stop, &seen), 0);
    }));
  });
  KEXPECT_EQ(started(), seen.number);
  KEXPECT_EQ(seen.batches_after, seen.batches_before);
  KEXPECT(gp_reached(completed(), seen.number));
}

KTEST(rcu_expedited, one_online_cpu_needs_no_stop) {
  u32 number = started();
  synchronize_sched_expedited();
  KEXPECT_EQ(started(), number);
}

}  // namespace
}  // namespace zelvo
