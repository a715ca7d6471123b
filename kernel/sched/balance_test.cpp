#include "ktest_domains.h"

#include <zelvo/interrupt.h>
#include <zelvo/printk.h>

#include <asm/irqflags.h>

namespace zelvo {
namespace {

using namespace sched_test;

int never_runs(void*) { exit_current(); }

// Hand-queued nice-0 tasks, given back at the end of the test.
struct queued_tasks {
  test_thread t[3];
  task_struct* p[3] = {};
  int n = 0;
  task_struct* add(int cpu) {
    task_struct* task = spawn(&t[n], never_runs, nullptr);
    p[n++] = task;
    queue_on(task, cpu);
    // Last ran a second ago: not cache hot.
    task->se.exec_start = cpu_rq(cpu)->clock_task - 1000000000ull;
    return task;
  }
  ~queued_tasks() {
    for (int i = 0; i < n; ++i) {
      unqueue(p[i]);
      release(&t[i]);
    }
  }
};

// The load averages the tick would have built up by now.
void settle_loads(int cpu) {
  rq* rq = cpu_rq(cpu);
  for (u32& load : rq->cpu_load) load = rq->load.weight;
}

int tasks_on(int cpu) { return static_cast<int>(cpu_rq(cpu)->nr_running); }

// One periodic pass on CPU 0 as an idle CPU, due now.
void periodic_pass_on_cpu0() {
  sched_domain* sd = cpu_rq(0)->sd;
  sd->last_balance = jiffies - 1000;
  cpu_rq(0)->idle_balance = 1;
  u32 flags = arch_local_irq_save();
  run_rebalance_domains(nullptr);
  arch_local_irq_restore(flags);
}

KTEST(sched_balance, longest_interval_follows_online_cpus) {
  set_cpu_online(1, true);
  update_max_interval();
  KEXPECT_EQ(max_load_balance_interval, 200u);
  set_cpu_online(1, false);
  update_max_interval();
  KEXPECT_EQ(max_load_balance_interval, 100u);
}

KTEST(sched_balance, new_task_goes_to_the_idlest_cpu) {
  clock_guard clock;
  domains_guard g(0x3);
  test_thread t;
  task_struct* p = spawn(&t, never_runs, nullptr);
  // What CPU 0 runs already (the test itself, when it is a queued task).
  u32 base = cpu_rq(0)->load.weight / NICE_0_LOAD;
  KASSERT(base <= 1);
  struct {
    int on_cpu0, on_cpu1;  // tasks added
    int kind;
    int expected;
  } cases[] = {
      {1, int(base), SDF_BALANCE_FORK, 1},      // CPU 0 busier
      {0, int(base) + 1, SDF_BALANCE_EXEC, 0},  // CPU 1 busier
  };
  for (auto& c : cases) {
    queued_tasks busy;
    for (int i = 0; i < c.on_cpu0; ++i) busy.add(0);
    for (int i = 0; i < c.on_cpu1; ++i) busy.add(1);
    KEXPECT_EQ(select_task_rq_fair(p, c.kind, 0), c.expected);
  }
  // A task allowed on one CPU stays where it is.
  queued_tasks busy;
  busy.add(0);
  cpumask only1 = mask_of(0x2);
  do_set_cpus_allowed(p, &only1);
  KEXPECT_EQ(select_task_rq_fair(p, SDF_BALANCE_FORK, 0), 0);
  release(&t);
}

KTEST(sched_balance, sync_wakeup_discounts_the_waker) {
  clock_guard clock;
  domains_guard g(0x3);
  test_thread t;
  task_struct* p = spawn(&t, never_runs, nullptr);
  set_task_cpu(p, 1);  // last ran on CPU 1
  queued_tasks q;
  // CPU 0 carries just the waker's weight, CPU 1 one task.
  if (cpu_rq(0)->load.weight == 0) q.add(0);
  KASSERT_EQ(cpu_rq(0)->load.weight, get_current()->se.load.weight);
  q.add(1);
  KEXPECT_EQ(select_task_rq_fair(p, SDF_BALANCE_WAKE, WAKE_F_SYNC), 0);
  KEXPECT_EQ(select_task_rq_fair(p, SDF_BALANCE_WAKE, 0), 1);
  set_task_cpu(p, 0);
  release(&t);
}

KTEST(sched_balance, idle_cpu_pulls_one_of_two_tasks) {
  clock_guard clock;
  domains_guard g(0x3);
  queued_tasks q;
  q.add(1);
  q.add(1);
  settle_loads(1);
  periodic_pass_on_cpu0();
  KEXPECT_EQ(tasks_on(0), 1);
  KEXPECT_EQ(tasks_on(1), 1);
  KEXPECT_EQ(cpu_rq(0)->sd->nr_balance_failed, 0u);
  // Balanced now: another pass moves nothing.
  settle_loads(0);
  settle_loads(1);
  periodic_pass_on_cpu0();
  KEXPECT_EQ(tasks_on(0), 1);
}

KTEST(sched_balance, cache_hot_task_moves_only_after_repeated_failures) {
  clock_guard clock;
  domains_guard g(0x3);
  queued_tasks q;
  q.add(1);
  q.add(1);
  settle_loads(1);
  // Both just ran: their start stamps are the queue's task clock.
  for (int i = 0; i < 2; ++i) q.p[i]->se.exec_start = cpu_rq(1)->clock_task;
  sched_domain* sd = cpu_rq(0)->sd;
  periodic_pass_on_cpu0();
  KEXPECT_EQ(tasks_on(0), 0);
  KEXPECT_EQ(sd->nr_balance_failed, 1u);
  periodic_pass_on_cpu0();
  KEXPECT_EQ(tasks_on(0), 0);
  KEXPECT_EQ(sd->nr_balance_failed, 2u);
  // More than cache_nice_tries failures: cache-hot tasks may go.
  periodic_pass_on_cpu0();
  KEXPECT_EQ(tasks_on(0), 1);
  KEXPECT_EQ(sd->nr_balance_failed, 0u);
  KEXPECT_EQ(sd->balance_interval, sd->min_interval);
}

KTEST(sched_balance, pinned_tasks_back_off_up_to_512_ms) {
  clock_guard clock;
  domains_guard g(0x3);
  queued_tasks q;
  cpumask only1 = mask_of(0x2);
  for (int i = 0; i < 2; ++i) do_set_cpus_allowed(q.add(1), &only1);
  settle_loads(1);
  sched_domain* sd = cpu_rq(0)->sd;
  u32 seen[11];
  for (u32& interval : seen) {
    periodic_pass_on_cpu0();
    interval = sd->balance_interval;
  }
  KEXPECT_EQ(tasks_on(0), 0);
  KEXPECT_EQ(seen[0], 2u);
  KEXPECT_EQ(seen[3], 16u);
  KEXPECT_EQ(seen[8], 512u);
  KEXPECT_EQ(seen[10], 512u);
  KEXPECT_EQ(sd->nr_balance_failed, 0u);
}

KTEST(sched_balance, idle_balance_skips_short_idle_periods) {
  clock_guard clock;
  domains_guard g(0x3);
  queued_tasks q;
  q.add(1);
  q.add(1);
  settle_loads(1);
  rq* rq = cpu_rq(0);
  u64 saved_avg_idle = rq->avg_idle;
  struct {
    u64 avg_idle;
    int pulled;
  } cases[] = {{400000, 0}, {1000000, 1}};
  for (auto& c : cases) {
    rq->avg_idle = c.avg_idle;
    _raw_spin_lock_irq(&rq->lock);
    update_rq_clock(rq);
    idle_balance(0, rq);
    u64 clock_now = rq->clock;
    spin_unlock_irq(&rq->lock);
    KEXPECT_EQ(tasks_on(0), c.pulled);
    // A pull clears the idle stamp; a skipped balance leaves it set.
    KEXPECT_EQ(rq->idle_stamp, c.pulled ? 0 : clock_now);
  }
  rq->avg_idle = saved_avg_idle;
  rq->idle_stamp = 0;
}

}  // namespace
}  // namespace zelvo
