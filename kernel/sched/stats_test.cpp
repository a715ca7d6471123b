#include "sched_test_util.h"

#include "../printk/log_capture.h"

#include <zelvo/string.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>

namespace zelvo {
namespace {

using namespace sched_test;

KTEST(sched_stats, load_averages_decay_every_period) {
  setup();
  u32 saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
  u32 saved_update = calc_load_update;
  int saved_tasks = atomic_read(&calc_load_tasks);
  struct {
    int tasks;
    u32 start;
    u32 expected[3];
  } cases[] = {
      {0, 2048, {1884, 2014, 2037}},   // idle: each decays by its factor
      {-3, 2048, {1884, 2014, 2037}},  // a transiently negative count is 0
      {1, 0, {164, 34, 11}},           // one task from zero
  };
  for (auto& c : cases) {
    for (u32& a : avenrun) a = c.start;
    atomic_set(&calc_load_tasks, c.tasks);
    calc_load_update = jiffies - 10;
    calc_global_load(1);
    for (int i = 0; i < 3; ++i) KEXPECT_EQ(avenrun[i], c.expected[i]);
    KEXPECT_EQ(calc_load_update, jiffies - 10 + 5001);
  }
  // Within ten ticks of the update time nothing changes yet.
  calc_load_update = jiffies - 9;
  calc_global_load(1);
  KEXPECT_EQ(avenrun[0], 164u);
  unsigned long loads[3];
  get_avenrun(loads, 10, 1);
  KEXPECT_EQ(loads[0], (164ul + 10) << 1);
  // The tick's time update folds the averages in too.
  if (!timekeeper_state.clock) timekeeping_init();
  atomic_set(&calc_load_tasks, 1);
  for (u32& a : avenrun) a = 0;
  calc_load_update = jiffies - 10;
  u64 saved_jiffies = jiffies_64;
  u32 flags = write_seqlock_irqsave(&jiffies_lock);
  do_timer(1);
  write_sequnlock_irqrestore(&jiffies_lock, flags);
  jiffies_64 = saved_jiffies;
  KEXPECT_EQ(avenrun[0], 164u);
  for (int i = 0; i < 3; ++i) avenrun[i] = saved[i];
  calc_load_update = saved_update;
  atomic_set(&calc_load_tasks, saved_tasks);
}

KTEST(sched_stats, per_cpu_fold_and_real_time_average) {
  static rq q;
  q = rq{};
  q.nr_running = 2;
  q.nr_uninterruptible = 1;
  q.calc_load_active = 1;
  q.calc_load_update = jiffies + 1;
  int before = atomic_read(&calc_load_tasks);
  calc_load_account_active(&q);  // not due yet
  KEXPECT_EQ(atomic_read(&calc_load_tasks), before);
  q.calc_load_update = jiffies;
  calc_load_account_active(&q);
  KEXPECT_EQ(atomic_read(&calc_load_tasks), before + 2);
  KEXPECT_EQ(q.calc_load_active, 3);
  KEXPECT_EQ(q.calc_load_update, jiffies + 5001);
  atomic_set(&calc_load_tasks, before);

  // 1.2 s on: two halvings, the stamp moves by whole half-seconds.
  q.clock = 1200000000;
  q.age_stamp = 0;
  q.rt_avg = 1000;
  sched_avg_update(&q);
  KEXPECT_EQ(q.rt_avg, 250u);
  KEXPECT_EQ(q.age_stamp, 1000000000u);
}

int never_runs(void*) { exit_current(); }

KTEST(sched_stats, task_dump_shows_the_lowest_state_bit) {
  setup();
  test_thread t;
  task_struct* p = spawn(&t, never_runs, nullptr);
  strlcpy(p->comm, "dumped", sizeof(p->comm));
  p->pid = 77;
  struct {
    long state;
    const char* line;
  } cases[] = {
      {TASK_RUNNING, "dumped          R running  "},
      {TASK_KILLABLE, "dumped          D "},
      {1L << 11, "dumped          ? "},
  };
  for (auto& c : cases) {
    p->state = c.state;
    u64 seq = log_capture::mark();
    sched_show_task(p);
    const char* out = log_capture::since(seq);
    KEXPECT(strstr(out, c.line) == out);
    KEXPECT(strstr(out, "    0    77") != nullptr);
  }
  // Not running: nothing uncharged.
  p->se.sum_exec_runtime = 123;
  KEXPECT_EQ(task_delta_exec(p), 0u);
  KEXPECT_EQ(task_sched_runtime(p), 123u);
  release(&t);
}

}  // namespace
}  // namespace zelvo
