// Task work: order of running, work added while running, cancellation and
// the end of additions after the final run.
#include <asm/ptrace.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/task_work.h>

#include "ktest_process.h"

namespace zelvo {
namespace {

struct record {
  rcu_head work;
  char name;
};

char trace[8];
int traced;
record* chained;  // added by the first callback that sees it

void note(rcu_head* w) {
  trace[traced++] = container_of(w, record, work)->name;
  if (chained) {
    record* r = chained;
    chained = nullptr;
    task_work_add(get_current(), &r->work, true);
  }
}
void other(rcu_head*) {}

void reset_trace() {
  traced = 0;
  for (char& c : trace) c = 0;
}

KTEST(task_work, runs_in_the_order_added_including_work_added_while_running) {
  ktest::test_task t;
  reset_trace();
  record a{{nullptr, nullptr}, 'A'}, b{{nullptr, nullptr}, 'B'}, c{{nullptr, nullptr}, 'C'};
  init_task_work(&a.work, note);
  init_task_work(&b.work, note);
  init_task_work(&c.work, note);
  KEXPECT_EQ(task_work_add(t.get(), &a.work, true), 0);
  KEXPECT_EQ(task_work_add(t.get(), &b.work, false), 0);
  chained = &c;
  task_work_run();
  KEXPECT_STREQ(trace, "ABC");
  KEXPECT(t->task_works == nullptr);
}

KTEST(task_work, cancel_removes_the_latest_matching_record_which_then_never_runs) {
  ktest::test_task t;
  reset_trace();
  record a{{nullptr, nullptr}, 'A'}, b{{nullptr, nullptr}, 'B'}, x{{nullptr, nullptr}, 'X'};
  init_task_work(&a.work, note);
  init_task_work(&x.work, other);
  init_task_work(&b.work, note);
  task_work_add(t.get(), &a.work, false);
  task_work_add(t.get(), &x.work, false);
  task_work_add(t.get(), &b.work, false);
  KEXPECT(task_work_cancel(t.get(), note) == &b.work);
  KEXPECT(task_work_cancel(t.get(), other) == &x.work);
  KEXPECT(task_work_cancel(t.get(), other) == nullptr);
  task_work_run();
  KEXPECT_STREQ(trace, "A");
}

KTEST(task_work, additions_fail_once_the_exiting_task_has_run_its_work) {
  ktest::test_task t;
  reset_trace();
  record a{{nullptr, nullptr}, 'A'};
  init_task_work(&a.work, note);
  task_work_add(t.get(), &a.work, false);
  exit_task_work(t.get());
  KEXPECT_STREQ(trace, "A");
  KEXPECT_EQ(task_work_add(t.get(), &a.work, false), -ESRCH);
  KEXPECT(task_work_cancel(t.get(), note) == nullptr);
  task_work_run();  // nothing, and the list stays closed
  KEXPECT_EQ(task_work_add(t.get(), &a.work, false), -ESRCH);
}

// Only an addition with notify asks the return-to-user path to look at
// the list; the path clears the request before it runs the work.
KTEST(task_work, notify_sets_the_notify_resume_flag) {
  ktest::test_task t;
  reset_trace();
  thread_info* ti = task_thread_info(t.get());
  clear_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
  record a{{nullptr, nullptr}, 'A'}, b{{nullptr, nullptr}, 'B'};
  init_task_work(&a.work, note);
  init_task_work(&b.work, note);
  task_work_add(t.get(), &a.work, false);
  KEXPECT(!test_ti_thread_flag(ti, TIF_NOTIFY_RESUME));
  task_work_add(t.get(), &b.work, true);
  KEXPECT(test_ti_thread_flag(ti, TIF_NOTIFY_RESUME));
  do_notify_resume(nullptr, nullptr, 1u << TIF_NOTIFY_RESUME);
  KEXPECT(!test_ti_thread_flag(ti, TIF_NOTIFY_RESUME));
  KEXPECT_STREQ(trace, "AB");
}

}  // namespace
}  // namespace zelvo
