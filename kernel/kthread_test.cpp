#include "ktest_tasks.h"
#include "sched/ktest_cpu1.h"

#include "../mm/slab.h"
#include "rcu/ktest_rcu.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {
namespace {

using ktest::run_in_thread;
using ktest::task_accounting;
using ktest::tasks_up;

struct loop_state {
  int runs;        // times the function started
  int iterations;  // loop passes
  int result;      // returned when stopped
  int cpu;         // where it ran last
};

// Makes one pass each time it is woken until asked to stop, parking when
// asked to; returns s->result.
int looper(void* arg) {
  auto* s = static_cast<loop_state*>(arg);
  ++s->runs;
  while (!kthread_should_stop()) {
    if (kthread_should_park()) kthread_parkme();
    s->cpu = smp_processor_id();
    ++s->iterations;
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop() && !kthread_should_park()) schedule();
    __set_current_state(TASK_RUNNING);
  }
  return s->result;
}

KTEST(kthread, create_run_and_stop_returns_exit_code_without_leaks) {
  tasks_up();
  task_accounting before;
  static loop_state s;
  s = {0, 0, 42, -1};
  auto body = [] {
    task_struct* t = kthread_create(looper, &s, "looper/%d", 7);
    KASSERT(!IS_ERR(t));
    KEXPECT_STREQ(t->comm, "looper/7");
    KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
    KEXPECT_EQ(t->real_parent, kthreadd_task);
    KEXPECT(t->flags & TASK_F_KTHREAD);
    KEXPECT_EQ(t->exit_signal, SIGCHLD);
    KEXPECT(t->pid > 2);
    KEXPECT_EQ(kthread_data(t), &s);
    for (int i = 1; i <= 3; ++i) {
      wake_up_process(t);
      KEXPECT(ktest::driver_wait([&] { return s.iterations == i && t->state == TASK_INTERRUPTIBLE; }));
    }
    KEXPECT_EQ(kthread_stop(t), 42);
    KEXPECT_EQ(s.runs, 1);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(kthread, stop_before_first_run_gives_eintr) {
  tasks_up();
  task_accounting before;
  static loop_state s;
  s = {0, 0, 1, -1};
  auto body = [] {
    task_struct* t = kthread_create(looper, &s, "never");
    KASSERT(!IS_ERR(t));
    KEXPECT_EQ(kthread_stop(t), -EINTR);
    KEXPECT_EQ(s.runs, 0);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

int returns_seven(void*) { return 7; }

KTEST(kthread, stop_after_own_exit_returns_its_code) {
  tasks_up();
  task_accounting before;
  auto body = [] {
    task_struct* t = kthread_run(returns_seven, nullptr, "short");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);  // keeps the record after the thread is reaped
    KEXPECT(ktest::driver_wait([&] { return t->exit_state != 0; }));
    KEXPECT_EQ(t->exit_state, EXIT_DEAD);
    KEXPECT(!t->vfork_done);
    KEXPECT_EQ(kthread_park(t), -ENOSYS);
    KEXPECT_EQ(kthread_stop(t), 7);
    put_task_struct(t);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(kthread, long_names_are_cut_to_fifteen_characters) {
  tasks_up();
  auto body = [] {
    task_struct* t = kthread_create(returns_seven, nullptr, "%s", "abcdefghijklmnopqrstuvwxyz");
    KASSERT(!IS_ERR(t));
    KEXPECT_STREQ(t->comm, "abcdefghijklmno");
    kthread_stop(t);
  };
  KASSERT(run_in_thread(body));
}

KTEST(kthread, park_and_unpark) {
  tasks_up();
  task_accounting before;
  static loop_state s;
  s = {0, 0, 3, -1};
  auto body = [] {
    task_struct* t = kthread_run(looper, &s, "parker");
    KASSERT(!IS_ERR(t));
    KEXPECT_EQ(kthread_park(t), 0);
    KEXPECT(wait_task_inactive(t, TASK_PARKED));
    int frozen = s.iterations;
    KEXPECT_EQ(wake_up_process(t), 0);  // an ordinary wake-up leaves it parked
    KEXPECT(ktest::driver_wait([&] { return true; }));
    KEXPECT_EQ(s.iterations, frozen);
    KEXPECT_EQ(kthread_park(t), 0);  // already parked: at once
    kthread_unpark(t);
    KEXPECT(ktest::driver_wait([&] { return s.iterations > frozen; }));
    KEXPECT(s.iterations > frozen);
    kthread_unpark(t);  // not parked: only clears the request
    KEXPECT_EQ(kthread_stop(t), 3);
    KEXPECT_EQ(kthread_park(&init_task), -ENOSYS);  // not a kernel thread of this kind
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

struct self_park_state {
  int park_result;
  bool asked;
  bool resumed;
};

int parks_itself(void* arg) {
  auto* s = static_cast<self_park_state*>(arg);
  s->park_result = kthread_park(get_current());  // sets the bit, no wait
  s->asked = kthread_should_park();
  kthread_parkme();
  s->resumed = true;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

KTEST(kthread, a_thread_parking_itself_does_not_wait) {
  tasks_up();
  static self_park_state s;
  s = {};
  auto body = [] {
    task_struct* t = kthread_run(parks_itself, &s, "selfpark");
    KASSERT(!IS_ERR(t));
    KEXPECT(ktest::driver_wait([&] { return t->state == TASK_PARKED; }));
    KEXPECT(wait_task_inactive(t, TASK_PARKED));
    KEXPECT_EQ(s.park_result, 0);
    KEXPECT(s.asked);
    KEXPECT(!s.resumed);
    kthread_unpark(t);
    KEXPECT(ktest::driver_wait([&] { return s.resumed; }));
    KEXPECT(s.resumed);
    KEXPECT_EQ(kthread_stop(t), 0);
  };
  KASSERT(run_in_thread(body));
}

// ---- Binding to the second CPU -------------------------------------------------------------

using ktest::with_cpu1;

KTEST(kthread, bound_threads_run_on_their_cpu) {
  tasks_up();
  task_accounting before;
  static loop_state bound, percpu;
  bound = {0, 0, 11, -1};
  percpu = {0, 0, 12, -1};
  with_cpu1([] {
    auto body = [] {
      task_struct* t = kthread_create(looper, &bound, "bound");
      KASSERT(!IS_ERR(t));
      kthread_bind(t, 1);
      KEXPECT(t->flags & TASK_F_THREAD_BOUND);
      KEXPECT_EQ(t->nr_cpus_allowed, 1);
      wake_up_process(t);
      KEXPECT(ktest::driver_wait([&] { return bound.iterations > 0; }));
      KEXPECT_EQ(bound.cpu, 1);

      // A per-CPU thread starts parked and is bound at each unpark.
      task_struct* p = kthread_create_on_cpu(looper, &percpu, 1, "percpu/%u");
      KASSERT(!IS_ERR(p));
      KEXPECT_STREQ(p->comm, "percpu/1");
      KEXPECT(wait_task_inactive(p, TASK_PARKED));
      KEXPECT_EQ(percpu.runs, 0);
      kthread_unpark(p);
      KEXPECT(ktest::driver_wait([&] { return percpu.iterations > 0; }));
      KEXPECT_EQ(percpu.cpu, 1);
      KEXPECT(p->flags & TASK_F_THREAD_BOUND);
      KEXPECT_EQ(kthread_stop(p), 12);
      KEXPECT_EQ(kthread_stop(t), 11);
    };
    KASSERT(run_in_thread(body));
  });
  KEXPECT_NO_TASK_LEAK(before);
}

// ---- Worker ---------------------------------------------------------------------------------------

struct counted_work {
  kthread_work work;
  int runs;
};

void count_run(kthread_work* work) { ++container_of(work, counted_work, work)->runs; }

KTEST(kthread, worker_runs_queued_work_and_flushes) {
  tasks_up();
  task_accounting before;
  auto body = [] {
    kthread_worker worker;
    init_kthread_worker(&worker);
    counted_work a, b;
    init_kthread_work(&a.work, count_run);
    init_kthread_work(&b.work, count_run);
    a.runs = b.runs = 0;
    flush_kthread_work(&a.work);  // never queued: returns at once
    // Queued before the worker thread runs: the work waits for it.
    KEXPECT(queue_kthread_work(&worker, &a.work));
    KEXPECT(!queue_kthread_work(&worker, &a.work));
    task_struct* t = kthread_run(kthread_worker_fn, &worker, "worker");
    KASSERT(!IS_ERR(t));
    flush_kthread_work(&a.work);
    KEXPECT_EQ(a.runs, 1);
    KEXPECT(queue_kthread_work(&worker, &a.work));
    KEXPECT(queue_kthread_work(&worker, &b.work));
    flush_kthread_worker(&worker);
    KEXPECT_EQ(a.runs, 2);
    KEXPECT_EQ(b.runs, 1);
    flush_kthread_work(&b.work);  // neither queued nor running
    KEXPECT_EQ(kthread_stop(t), 0);
    KEXPECT(!worker.task);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

}  // namespace
}  // namespace zelvo
