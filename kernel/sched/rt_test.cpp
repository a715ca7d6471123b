// The real-time class: where a waking task goes with both CPUs in one
// domain (away from a CPU running real-time work it cannot preempt, to the
// CPU running less important work, when it may), pushing and pulling
// between the two queues, the bandwidth limit per period with borrowing,
// and the real-time CPU-time limit.
#include "ktest_domains.h"
#include "../printk/ktest_tick_work.h"

#include <asm/irqflags.h>

#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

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
  setup();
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

// Two CPUs as the queues see them: each runs one task (marked on its CPU)
// that is queued there too when it is real-time.
struct two_cpus {
  clock_guard clock;
  domains_guard domains{0x3};
  test_thread threads[4];
  int used = 0;
  task_struct* saved_curr[NR_CPUS];
  u64 saved_rt_avg[NR_CPUS];

  two_cpus() {
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      saved_curr[cpu] = cpu_rq(cpu)->curr;
      saved_rt_avg[cpu] = cpu_rq(cpu)->rt_avg;
    }
  }
  ~two_cpus() {
    for (int i = 0; i < used; ++i) {
      task_struct* p = &threads[i].task;
      p->on_cpu = 0;
      if (p->on_rq) unqueue(p);
      clear_tsk_need_resched(p);
      p->signal = nullptr;
    }
    // Whatever the test spent or borrowed is forgotten.
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      rq* rq = cpu_rq(cpu);
      rq->curr = saved_curr[cpu];
      rq->rt_avg = saved_rt_avg[cpu];  // the CPU's capacity discounts real-time time
      rq->rt.rt_time = 0;
      rq->rt.rt_throttled = 0;
      rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    }
    for (int i = 0; i < used; ++i) release(&threads[i]);
    // The queueing may have started the period timer.
    if (hrtimer_active(&def_rt_bandwidth.rt_period_timer)) hrtimer_cancel(&def_rt_bandwidth.rt_period_timer);
  }
  // A task of FIFO priority rt_priority (0: a fair task).
  task_struct* task(u32 rt_priority) {
    task_struct* p = spawn(&threads[used++], never_runs, nullptr);
    if (rt_priority) {
      set_rt(p, SCHED_FIFO, rt_priority);
    } else {
      p->policy = SCHED_NORMAL;
      p->sched_class = &fair_sched_class;
      set_nice(p, 0);
    }
    p->signal = init_task.signal;
    return p;
  }
  task_struct* running_on(int cpu, u32 rt_priority) {
    task_struct* p = task(rt_priority);
    set_task_cpu(p, cpu);
    cpu_rq(cpu)->curr = p;
    p->on_cpu = 1;
    if (rt_priority) queue_on(p, cpu);
    p->se.exec_start = cpu_rq(cpu)->clock_task;  // it has run for no time yet
    return p;
  }
  // A wake-up of p on cpu, from the queueing on: preemption check, then
  // the class's look at the woken task.
  void wake_on(task_struct* p, int cpu) {
    rq* rq = cpu_rq(cpu);
    u32 flags = _raw_spin_lock_irqsave(&rq->lock);
    set_task_cpu(p, cpu);
    activate_task(rq, p, ENQ_WAKEUP);
    p->on_rq = 1;
    check_preempt_curr(rq, p, 0);
    rt_sched_class.task_woken(rq, p);
    _raw_spin_unlock_irqrestore(&rq->lock, flags);
  }
};

// A real-time task woken on CPU 0 behind a more important one moves to
// CPU 1, which runs only fair work; an equal on CPU 1 keeps it waiting.
KTEST(sched_rt, woken_task_is_pushed_to_the_cpu_running_fair_work) {
  const u32 cpu1_runs_cases[] = {0, 20};  // fair work, an equal
  for (u32 cpu1_runs : cpu1_runs_cases) {
    two_cpus cpus;
    cpus.running_on(0, 50);
    task_struct* other = cpus.running_on(1, cpu1_runs);
    task_struct* woken = cpus.task(20);
    cpus.wake_on(woken, 0);
    bool pushed = cpu1_runs == 0;
    KEXPECT_EQ(task_cpu(woken), pushed ? 1 : 0);
    KEXPECT_EQ(cpu_rq(1)->rt.rt_nr_running, (pushed ? 1u : 0u) + (cpu1_runs ? 1u : 0u));
    KEXPECT_EQ(cpu_rq(0)->rt.overloaded, pushed ? 0 : 1);
    KEXPECT_EQ(test_tsk_need_resched(other), pushed);
  }
}

// CPU 0's real-time task goes to sleep: CPU 0 takes the task waiting
// behind a more important one on CPU 1, not one about to run there.
KTEST(sched_rt, cpu_whose_priority_drops_pulls_waiting_work) {
  struct {
    u32 waiting;    // what waits on CPU 1 behind FIFO 50
    int expected;   // where it ends
  } cases[] = {{30, 0}, {70, 1}};
  for (auto& c : cases) {
    two_cpus cpus;
    task_struct* sleeper = cpus.running_on(0, 80);
    task_struct* busy = cpus.running_on(1, 50);
    task_struct* waiting = cpus.task(c.waiting);
    queue_on(waiting, 1);
    KEXPECT_EQ(cpu_rq(1)->rt.overloaded, 1);
    rq* rq0 = cpu_rq(0);
    u32 flags = _raw_spin_lock_irqsave(&rq0->lock);
    deactivate_task(rq0, sleeper, DEQ_SLEEP);
    sleeper->on_rq = 0;
    rt_sched_class.pre_schedule(rq0, sleeper);
    _raw_spin_unlock_irqrestore(&rq0->lock, flags);
    KEXPECT_EQ(task_cpu(waiting), c.expected);
    KEXPECT_EQ(task_cpu(busy), 1);
    KEXPECT_EQ(rq0->rt.highest_prio.curr, c.expected == 0 ? waiting->prio : MAX_RT_PRIO);
  }
}

using ktest::run_tick_work;

int occurrences(const char* text, const char* word) {
  int n = 0;
  for (const char* at = strstr(text, word); at; at = strstr(at + 1, word)) ++n;
  return n;
}

// Runs the tasks of the given CPUs for ms milliseconds, a tick at a time,
// with CPU 0 ticking first; counts the ticks each CPU's real-time task ran
// (was not throttled when the tick came).
void run_ms(u32 ms, bool on_cpu1, u32 ran[NR_CPUS]) {
  for (u32 t = 0; t < ms; ++t) {
    for (int cpu = 0; cpu < (on_cpu1 ? 2 : 1); ++cpu) {
      rq* rq = cpu_rq(cpu);
      u32 flags = _raw_spin_lock_irqsave(&rq->lock);
      if (!rq->rt.rt_throttled) {
        ran[cpu]++;
        rq->clock_task += NSEC_PER_MSEC;
        rt_sched_class.task_tick(rq, rq->curr, 0);
      }
      _raw_spin_unlock_irqrestore(&rq->lock, flags);
    }
  }
}

// Both CPUs' real-time busy loops stop at the runtime of the period (on
// the tick past it), leaving the rest to fair work, until the period timer
// replenishes them; the message comes once. After the first period, what
// one queue has spare may be lent to the other, but never more than the
// two runtimes together.
KTEST(sched_rt, busy_loops_are_throttled_at_their_runtime_per_period) {
  two_cpus cpus;
  task_struct* loops[] = {cpus.running_on(0, 10), cpus.running_on(1, 10)};
  task_struct* fair = cpus.task(0);
  queue_on(fair, 0);
  for (task_struct* p : loops) p->se.exec_start = task_rq(p)->clock_task;
  run_tick_work();
  u64 mark = ktest::log_mark();
  u32 runtime_ms = static_cast<u32>(def_rt_bandwidth.rt_runtime / NSEC_PER_MSEC);
  for (int period = 0; period < 2; ++period) {
    u32 ran[NR_CPUS] = {};
    run_ms(1000, true, ran);
    for (int cpu = 0; cpu < 2; ++cpu) {
      if (period == 0) KEXPECT_EQ(ran[cpu], runtime_ms + 1);
      KEXPECT_EQ(cpu_rq(cpu)->rt.rt_throttled, 1);
      clear_tsk_need_resched(loops[cpu]);
    }
    KEXPECT(ran[0] + ran[1] <= 2 * (runtime_ms + 1));
    KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime + cpu_rq(1)->rt.rt_runtime, 2 * def_rt_bandwidth.rt_runtime);
    // Throttled: the real-time class offers nothing, the fair task runs.
    KEXPECT(!rt_sched_class.pick_next_task(cpu_rq(0)));
    KEXPECT_EQ(fair_sched_class.pick_next_task(cpu_rq(0)), fair);
    fair_sched_class.put_prev_task(cpu_rq(0), fair);
    u32 flags = arch_local_irq_save();
    KEXPECT(!do_sched_rt_period_timer(&def_rt_bandwidth, 1));
    arch_local_irq_restore(flags);
    for (int cpu = 0; cpu < 2; ++cpu) {
      KEXPECT_EQ(cpu_rq(cpu)->rt.rt_throttled, 0);
      KEXPECT(test_tsk_need_resched(loops[cpu]));
    }
    run_tick_work();
  }
  KEXPECT_EQ(occurrences(ktest::log_since(mark), "sched: RT throttling activated\n"), 1);
}

// A busy loop alone borrows the idle CPU's spare runtime, up to the whole
// period, and is never throttled; the runtimes' sum stays the same. With no
// real-time time or task left, the period timer may stop.
KTEST(sched_rt, a_lone_busy_loop_borrows_the_other_cpus_runtime) {
  two_cpus cpus;
  task_struct* loop = cpus.running_on(0, 10);
  cpus.running_on(1, 0);
  loop->se.exec_start = cpu_rq(0)->clock_task;
  u64 runtime = def_rt_bandwidth.rt_runtime;
  u32 ran[NR_CPUS] = {};
  run_ms(1000, false, ran);
  KEXPECT_EQ(ran[0], 1000u);
  KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime, def_rt_bandwidth.rt_period);
  KEXPECT_EQ(cpu_rq(0)->rt.rt_runtime + cpu_rq(1)->rt.rt_runtime, 2 * runtime);
  u32 flags = arch_local_irq_save();
  KEXPECT(!do_sched_rt_period_timer(&def_rt_bandwidth, 1));  // a task is queued
  arch_local_irq_restore(flags);
  unqueue(loop);
  flags = arch_local_irq_save();
  KEXPECT(do_sched_rt_period_timer(&def_rt_bandwidth, 1));
  arch_local_irq_restore(flags);
  // The lent runtime comes back when the queue leaves its root domain.
  flags = _raw_spin_lock_irqsave(&cpu_rq(0)->lock);
  __disable_runtime(cpu_rq(0));
  __enable_runtime(cpu_rq(0));
  _raw_spin_unlock_irqrestore(&cpu_rq(0)->lock, flags);
  KEXPECT_EQ(cpu_rq(1)->rt.rt_runtime, runtime);
}

}  // namespace
}  // namespace zelvo
