// The real-time class: where a waking task goes with both CPUs in one
// domain (away from a CPU running real-time work it cannot preempt, to the
// CPU running less important work, when it may), and the real-time
// CPU-time limit.
#include "ktest_domains.h"

#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>

namespace zelvo {
namespace {

using namespace sched_test;

int never_runs(void*) { exit_current(); }

// Pretends cpu runs curr, for the placement decision only.
struct running_guard {
  rq* q;
  task_struct* saved;
  running_guard(int cpu, task_struct* curr) : q(cpu_rq(cpu)), saved(q->curr) { q->curr = curr; }
  ~running_guard() { q->curr = saved; }
};

KTEST(sched_rt, waking_task_goes_where_less_important_work_runs) {
  clock_guard clock;
  domains_guard g(0x3);
  test_thread high_t, low_t, pinned_t, fair_t;
  task_struct* high = spawn(&high_t, never_runs, nullptr);
  task_struct* low = spawn(&low_t, never_runs, nullptr);
  task_struct* pinned = spawn(&pinned_t, never_runs, nullptr);
  task_struct* fair = spawn(&fair_t, never_runs, nullptr);
  set_rt(high, SCHED_FIFO, 50);
  set_rt(low, SCHED_FIFO, 10);
  set_rt(pinned, SCHED_FIFO, 5);
  pinned->nr_cpus_allowed = 1;
  KASSERT_EQ(task_cpu(low), 0);

  // What each CPU's priority map entry says it runs: CPU 0 real-time work
  // at high's priority, CPU 1 fair work or, in one case, more important
  // real-time work.
  cpupri* cp = &cpu_rq(0)->rd->cpupri;
  cpupri saved_map = *cp;
  cpupri_set(cp, 0, high->prio);
  auto select = [](task_struct* p, int kind) { return rt_sched_class.select_task_rq(p, kind, 0); };
  struct {
    task_struct* curr;   // what CPU 0 runs
    int cpu1_prio;       // what CPU 1 runs
    task_struct* p;
    int kind;
    int expected;
  } cases[] = {
      {high, MAX_RT_PRIO, low, SDF_BALANCE_WAKE, 1},       // pushed to the fair CPU
      {high, MAX_RT_PRIO, low, SDF_BALANCE_FORK, 1},       // a new task alike
      {high, MAX_RT_PRIO, low, SDF_BALANCE_EXEC, 0},       // exec keeps it
      {fair, MAX_RT_PRIO, low, SDF_BALANCE_WAKE, 0},       // it preempts fair work here
      {pinned, MAX_RT_PRIO, high, SDF_BALANCE_WAKE, 1},    // the running task cannot move
      {high, 0, low, SDF_BALANCE_WAKE, 0},                 // nowhere less important
  };
  for (auto& c : cases) {
    cpupri_set(cp, 1, c.cpu1_prio);
    running_guard running(0, c.curr);
    KEXPECT_EQ(select(c.p, c.kind), c.expected);
  }
  // A task that may run only here stays whatever runs.
  low->nr_cpus_allowed = 1;
  cpupri_set(cp, 1, MAX_RT_PRIO);
  {
    running_guard running(0, high);
    KEXPECT_EQ(select(low, SDF_BALANCE_WAKE), 0);
  }
  *cp = saved_map;
  test_thread* made[] = {&high_t, &low_t, &pinned_t, &fair_t};
  for (test_thread* t : made) release(t);
}

// Ticks run since the last wake-up count against the real-time CPU-time
// limit; past it, the CPU-timer check is armed to fire at once.
KTEST(sched_rt, the_cpu_time_limit_arms_the_timer_check) {
  clock_guard clock;
  test_thread t;
  task_struct* p = spawn(&t, never_runs, nullptr);
  set_rt(p, SCHED_FIFO, 10);
  p->signal = init_task.signal;
  struct rlimit saved = p->signal->rlim[RLIMIT_RTTIME];
  p->signal->rlim[RLIMIT_RTTIME] = {2500, RLIM_INFINITY};  // three ticks
  p->se.sum_exec_runtime = 12345;
  p->se.exec_start = cpu_rq(0)->clock_task;  // no run time to charge the queue
  running_guard running(0, p);
  u64 saved_jiffies = jiffies_64;
  for (int tick = 1; tick <= 4; ++tick) {
    jiffies_64 = jiffies_64 + 1;
    rt_sched_class.task_tick(cpu_rq(0), p, 0);
    rt_sched_class.task_tick(cpu_rq(0), p, 0);  // a second tick in the same jiffy counts once
    KEXPECT_EQ(p->rt.timeout, static_cast<u32>(tick));
    KEXPECT_EQ(p->cputime_expires.sched_exp, tick < 4 ? 0u : p->se.sum_exec_runtime);
  }
  jiffies_64 = saved_jiffies;
  p->signal->rlim[RLIMIT_RTTIME] = saved;
  p->signal = nullptr;
  release(&t);
}

}  // namespace
}  // namespace zelvo
