// Test fixture: CPU 1 running its idle loop (started by hand, active and
// online) with its stopper thread, and CPU 0's stopper, for tests of
// cross-CPU stops and task migration. The driver of a test runs in a kernel
// thread (ktest::run_in_thread), since stopping a CPU waits.
#pragma once

#include "../ktest_tasks.h"
#include "../../mm/slab.h"
#include "../rcu/ktest_rcu.h"

#include <zelvo/kthread.h>
#include <zelvo/smpboot.h>
#include <zelvo/stop_machine.h>

namespace zelvo::ktest {

// The stoppers of the online CPUs, once.
inline void stoppers_up() {
  tasks_up();
  static bool done;
  if (done) return;
  done = true;
  // Creating the threads waits for kthreadd.
  KEXPECT(run_in_thread([] { cpu_stop_init(); }));
}

struct cpu1_host {
  sched_test::test_thread idle;  // stands for CPU 1's idle task
  bool ready;
  bool stop;
};

// On CPU 1: becomes its idle task and runs what is woken there until the
// test is done.
inline void host_cpu1(void* arg) {
  auto* h = static_cast<cpu1_host*>(arg);
  sched_test::become_idle_of(1, &h->idle);
  thread_info* ti = current_thread_info();
  __atomic_store_n(&h->ready, true, __ATOMIC_RELEASE);
  sched_test::cpu_idle_until([&] { return __atomic_load_n(&h->stop, __ATOMIC_ACQUIRE); });
  rcu_idle_enter();
  rq* rq = cpu_rq(1);
  rq->curr = rq->idle = nullptr;
  ti->task = nullptr;
}

// Runs body (in the test's own context) with CPU 1 running its idle loop,
// online and active; threads exiting there free objects into its slab
// arrays, and the deferred frees of tasks that ended there are taken over
// when it leaves.
template <typename Body>
void with_cpu1(Body body) {
  static cpu1_host h;
  h.stop = false;
  h.ready = false;
  KASSERT(cpuup_prepare(1));
  rcu_prepare_cpu(1);
  set_cpu_online(1, true);
  set_cpu_active(1, true);  // as its starting notification makes it
  thread_union* stack = sched_test::alloc_stack();
  KASSERT(start_on_cpu(1, stack, host_cpu1, &h));
  while (!__atomic_load_n(&h.ready, __ATOMIC_ACQUIRE)) zs_checkpoint();
  body();
  __atomic_store_n(&h.stop, true, __ATOMIC_RELEASE);
  resched_cpu(1);
  KEXPECT(wait_for_cpu(1, 1000000));
  set_cpu_active(1, false);
  set_cpu_online(1, false);
  rcu_adopt_callbacks_of(1);
  cpuup_canceled(1);
  sched_test::free_stack(stack);
}

// The same with both stoppers enabled; CPU 1's stopper is parked again
// before the CPU leaves.
template <typename Body>
void with_stopping_cpu1(Body body) {
  stoppers_up();
  with_cpu1([&] {
    KASSERT(run_in_thread([] {
      KASSERT_EQ(smpboot_create_threads(1), 0);
      smpboot_unpark_threads(1);
    }));
    body();
    KASSERT(run_in_thread([] { kthread_park(cpu_stopper_task[1]); }));
  });
}

}  // namespace zelvo::ktest
