// Test fixture: CPU 1 running its idle loop (started by hand, active and
// online) with its stopper thread, and CPU 0's stopper, for tests of
// cross-CPU stops and task migration. The driver of a test runs in a kernel
// thread (ktest::run_in_thread), since stopping a CPU waits.
#pragma once

#include "../ktest_tasks.h"
#include "../../mm/slab.h"
#include "sched.h"

#include <asm/smp_ktest.h>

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

// Runs body (in the test's own context) with CPU 1 brought up through its
// real path and running its idle loop, online and active, taking
// cross-CPU calls; threads exiting there free objects into its slab
// arrays, and the deferred frees of tasks that ended there are taken over
// when it leaves.
template <typename Body>
void with_cpu1(Body body) {
  static smp_ktest::secondary s;
  KASSERT(cpuup_prepare(1));
  migration_init();  // the scheduler's callbacks mark the CPU active as it starts
  KASSERT(smp_ktest::bring_up(&s));
  body();
  smp_ktest::take_down(&s);
  set_cpu_online(1, false);
  cpuup_canceled(1);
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
