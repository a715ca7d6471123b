#include "sched_test_util.h"

namespace zelvo {
namespace {

using namespace sched_test;

// ---- Weighted time ----------------------------------------------------------

KTEST(sched_fair, weighted_time_arithmetic) {
  // Slices of a nice-0 and a nice-5 task in a 12 ms period: the first takes
  // the 16-bit split path, the second the rounding path; together they
  // fill the period exactly.
  load_weight queue{1024 + 335, 0};
  u32 a = calc_delta_mine(12000000, 1024, &queue);
  u32 b = calc_delta_mine(12000000, 335, &queue);
  KEXPECT_EQ(a + b, 12000000u);
  KEXPECT_EQ(a, static_cast<u32>((12000000ull * 1024 + (1024 + 335) / 2) / (1024 + 335)));
  // One millisecond of a nice-19 task in nice-0 virtual time, rounded.
  load_weight nice19{15, 0};
  KEXPECT_EQ(calc_delta_mine(1000000, 1024, &nice19), static_cast<u32>((1000000ull * 1024 + 7) / 15));
  // A zero weight gets the largest inverse instead of a division by zero.
  load_weight none{0, 0};
  calc_delta_mine(1, 1, &none);
  KEXPECT_EQ(none.inv_weight, 0xffffffffu);
}

KTEST(sched_fair, period_grows_past_eight_tasks) {
  setup();
  cfs_rq cfs;
  init_cfs_rq(&cfs);
  KEXPECT_EQ(cfs.min_vruntime, 0xfffffffffff00000ull);
  sched_entity se{};
  se.load = {1024, 0};
  se.on_rq = 1;
  // Up to 8 tasks share the latency; from 9 on each gets the minimum
  // granularity (to within the inverse-weight rounding).
  auto near = [](u64 a, u64 b) { return a + 2 >= b && a <= b + 2; };
  cfs.load = {4 * 1024, 0};
  cfs.nr_running = 4;
  KEXPECT(near(sched_slice(&cfs, &se), sysctl_sched_latency / 4));
  cfs.load = {8 * 1024, 0};
  cfs.nr_running = 8;
  KEXPECT(near(sched_slice(&cfs, &se), sysctl_sched_latency / 8));
  cfs.load = {12 * 1024, 0};
  cfs.nr_running = 12;
  KEXPECT(near(sched_slice(&cfs, &se), sysctl_sched_min_granularity));
}

// ---- Fairness over several tasks ----------------------------------------------

struct share {
  int remaining_ticks;  // shared budget of ticks
  int running;          // tasks not yet finished
};

// Burns ticks of the shared budget, yielding the CPU whenever the tick asks.
int burner(void* arg) {
  auto* s = static_cast<share*>(arg);
  while (s->remaining_ticks > 0) {
    s->remaining_ticks--;
    tick();
    cond_resched();
  }
  s->running--;
  exit_current();
}

// Runs n burners of the given nice values over total ticks; returns their
// run times in ms.
void run_burners(const int* nice, int n, int total, u64* ran_ms) {
  clock_guard clock;
  share s{total, n};
  test_thread t[4];
  task_struct* p[4];
  for (int i = 0; i < n; ++i) {
    p[i] = spawn(&t[i], burner, &s);
    set_nice(p[i], nice[i]);
  }
  for (int i = 0; i < n; ++i) wake_up_new_task(p[i]);
  KEXPECT(run_until([&] { return s.running == 0; }, 100000));
  for (int i = 0; i < n; ++i) {
    ran_ms[i] = p[i]->se.sum_exec_runtime / 1000000;
    release(&t[i]);
  }
}

KTEST(sched_fair, equal_tasks_share_equally) {
  setup();
  int nice[3] = {0, 0, 0};
  u64 ran[3];
  run_burners(nice, 3, 600, ran);
  // Each gets its third to within one slice of the 6 ms period.
  for (u64 r : ran) KEXPECT(r >= 196 && r <= 204);
}

KTEST(sched_fair, weights_set_the_shares) {
  setup();
  int nice[2] = {0, 5};
  u64 ran[2];
  run_burners(nice, 2, 1359, ran);
  // Weights 1024 and 335: 1024 and 335 ms of 1359, within a few slices.
  KEXPECT(ran[0] >= 1010 && ran[0] <= 1040);
  KEXPECT(ran[1] >= 319 && ran[1] <= 349);
}

// ---- Placement ----------------------------------------------------------------

KTEST(sched_fair, wrapping_virtual_times_keep_their_order) {
  setup();
  // The queue starts 2^20 before the wrap, so times on both sides of it
  // must still sort by signed difference.
  cfs_rq& cfs = this_rq()->cfs;
  test_thread t[2];
  task_struct* a = spawn(&t[0], nullptr, nullptr);
  task_struct* b = spawn(&t[1], nullptr, nullptr);
  KASSERT(a && b);
  u32 flags = _raw_spin_lock_irqsave(&this_rq()->lock);
  u64 base = cfs.min_vruntime;
  a->se.vruntime = 0xfffffffffffffff0ull - base;  // just before the wrap
  b->se.vruntime = 0x10 - base;                   // just after it
  enqueue_task(this_rq(), b, 0);
  enqueue_task(this_rq(), a, 0);
  KEXPECT_EQ(__pick_first_entity(&cfs), &a->se);
  dequeue_task(this_rq(), a, 0);
  dequeue_task(this_rq(), b, 0);
  KEXPECT(static_cast<s64>(cfs.min_vruntime - base) >= 0);  // the floor never moves back
  _raw_spin_unlock_irqrestore(&this_rq()->lock, flags);
  release(&t[0]);
  release(&t[1]);
}

}  // namespace
}  // namespace zelvo
