// The thread-running fixture of the tests: a thread that yields still gets
// its turn from a test whose clock stands still, and a thread that outlasts
// its rounds is stopped before the fixture returns into the caller's frame.
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/timer.h>

#include "../ktest_tasks.h"

namespace zelvo {
namespace {

KTEST(ktest_tasks, a_thread_that_yields_to_the_test_alone_runs_on) {
  ktest::tasks_up();
  ktest::task_accounting before;
  int steps = 0;
  KEXPECT(ktest::run_in_thread(
      [&steps] {
        for (; steps < 3; ++steps) yield();
      },
      1000));
  KEXPECT_EQ(steps, 3);
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(ktest_tasks, a_thread_that_outlasts_its_rounds_is_interrupted_and_awaited) {
  ktest::tasks_up();
  ktest::task_accounting before;
  // On the test's stack: the thread must be done with it by the return.
  int woken = 0;
  KEXPECT(!ktest::run_in_thread(
      [&woken] {
        while (!signal_pending(get_current())) schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
        woken = 1;
      },
      50));
  KEXPECT_EQ(woken, 1);
  KEXPECT_NO_TASK_LEAK(before);
}

}  // namespace
}  // namespace zelvo
