#include <zelvo/preempt.h>
#include <zelvo/sched_cputime.h>

#include "sched_test_util.h"

namespace zelvo {
namespace {

KTEST(sched_cputime, tick_goes_to_user_system_idle_or_irq) {
  sched_test::setup();
  task_struct* idle = this_rq()->idle;
  task_struct p{};
  p.static_prio = NICE_TO_PRIO(5);
  u64* stat = kcpustat_cpu(0)->cpustat;
  u64 before[NR_STATS];
  for (int i = 0; i < NR_STATS; ++i) before[i] = stat[i];
  u32 saved = preempt_count();
  preempt_count_set(saved + 0x10000);  // the tick's own interrupt level
  account_process_tick(&p, 1);         // user time of a positive nice
  account_process_tick(&p, 0);
  account_process_tick(idle, 0);
  preempt_count_set(saved + 0x20000);  // a nested interrupt
  account_process_tick(idle, 0);
  preempt_count_set(saved + 0x10100);  // serving softirqs
  account_process_tick(idle, 0);
  preempt_count_set(saved);
  KEXPECT_EQ(stat[CPUSTAT_NICE] - before[CPUSTAT_NICE], 1ull);
  KEXPECT_EQ(stat[CPUSTAT_USER] - before[CPUSTAT_USER], 0ull);
  KEXPECT_EQ(stat[CPUSTAT_SYSTEM] - before[CPUSTAT_SYSTEM], 1ull);
  KEXPECT_EQ(stat[CPUSTAT_IDLE] - before[CPUSTAT_IDLE], 1ull);
  KEXPECT_EQ(stat[CPUSTAT_IRQ] - before[CPUSTAT_IRQ], 1ull);
  KEXPECT_EQ(stat[CPUSTAT_SOFTIRQ] - before[CPUSTAT_SOFTIRQ], 1ull);
  KEXPECT_EQ(p.utime, 1u);
  KEXPECT_EQ(p.stime, 1u);
}

KTEST(sched_cputime, reported_times_follow_run_time_and_never_shrink) {
  cputime prev{};
  cputime_t ut, st;
  task_cputime scaled{3, 1, 8000000};  // ticks user 3, system 1; ran 8 ms
  cputime_adjust(&scaled, &prev, &ut, &st);
  KEXPECT_EQ(ut, 6u);
  KEXPECT_EQ(st, 2u);
  cputime fresh{};
  task_cputime unticked{0, 0, 10000000};  // never hit by a tick
  cputime_adjust(&unticked, &fresh, &ut, &st);
  KEXPECT_EQ(ut, 0u);
  KEXPECT_EQ(st, 10u);
  task_cputime shorter{9, 1, 9000000};  // less run time than reported: unchanged
  cputime_adjust(&shorter, &fresh, &ut, &st);
  KEXPECT_EQ(ut, 0u);
  KEXPECT_EQ(st, 10u);
  task_cputime later{9, 1, 12000000};  // shifts towards user: system stays
  cputime_adjust(&later, &fresh, &ut, &st);
  KEXPECT_EQ(ut, 11u);
  KEXPECT_EQ(st, 10u);
}

}  // namespace
}  // namespace zelvo
