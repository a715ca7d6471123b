#include "sched_test_util.h"
#include "../ktest_tasks.h"

#include <zelvo/blkdev.h>

#include <zelvo/completion.h>

namespace zelvo {
namespace {

using namespace sched_test;

// ---- Switching, sleeping and waking ---------------------------------------

struct sleeper_state {
  task_struct* self_seen;
  int cpu_seen;
  int stage;  // 1 before sleeping, 2 after being woken
  bool done;
};

int sleeper(void* arg) {
  auto* s = static_cast<sleeper_state*>(arg);
  s->self_seen = get_current();
  s->cpu_seen = smp_processor_id();
  s->stage = 1;
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule();
  s->stage = 2;
  s->done = true;
  exit_current();
}

KTEST(sched_core, new_thread_runs_sleeps_and_wakes) {
  setup();
  test_thread t;
  sleeper_state s{};
  task_struct* p = spawn(&t, sleeper, &s);
  KASSERT(p);
  u64 switches = this_rq()->nr_switches;
  wake_up_new_task(p);
  KEXPECT_EQ(p->on_rq, 1);
  schedule();
  // It ran on its own stack as itself, then went to sleep: off the queue.
  KEXPECT_EQ(s.self_seen, p);
  KEXPECT_EQ(s.cpu_seen, 0);
  KEXPECT_EQ(s.stage, 1);
  KEXPECT_EQ(p->on_rq, 0);
  KEXPECT_EQ(p->on_cpu, 0);
  KEXPECT_EQ(p->state, TASK_UNINTERRUPTIBLE);
  KEXPECT_EQ(p->nvcsw, 1ul);
  // Nothing wakes it: scheduling again leaves it asleep.
  schedule();
  KEXPECT_EQ(s.stage, 1);
  KEXPECT_EQ(wake_up_process(p), 1);
  KEXPECT_EQ(wake_up_process(p), 0);  // already runnable
  KEXPECT(run_until([&] { return s.done; }));
  KEXPECT_EQ(s.stage, 2);
  KEXPECT(this_rq()->nr_switches >= switches + 4);
  KEXPECT_EQ(get_current(), &init_task);
  KEXPECT_EQ(this_rq()->nr_running, 0u);
  release(&t);
}

// A wake-up between setting the sleep state and schedule: schedule finds
// the task running again and does not dequeue it.
int early_woken(void* arg) {
  auto* s = static_cast<sleeper_state*>(arg);
  set_current_state(TASK_UNINTERRUPTIBLE);
  wake_up_process(get_current());
  schedule();
  s->stage = 2;
  s->done = true;
  exit_current();
}

KTEST(sched_core, wake_before_schedule_is_not_lost) {
  setup();
  test_thread t;
  sleeper_state s{};
  task_struct* p = spawn(&t, early_woken, &s);
  KASSERT(p);
  wake_up_new_task(p);
  KEXPECT(run_until([&] { return s.done; }, 3));
  release(&t);
}

// A task woken while its CPU still names it as the running task though it is
// already off the queue: schedule dequeued it and dropped the run-queue lock
// to balance before switching away (another CPU's wake-up lands there). The
// wake-up must queue it; marking it running alone would lose it for good.
KTEST(sched_core, wake_during_the_switch_away_queues_the_task) {
  setup();
  test_thread t;
  sleeper_state s{};
  task_struct* p = spawn(&t, sleeper, &s);
  KASSERT(p);
  wake_up_new_task(p);
  KASSERT(run_until([&] { return s.stage == 1 && !p->on_rq && !p->on_cpu; }, 3));
  rq* rq = this_rq();
  task_struct* curr = rq->curr;
  u32 flags = _raw_spin_lock_irqsave(&rq->lock);
  rq->curr = p;
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
  KEXPECT_EQ(wake_up_process(p), 1);
  flags = _raw_spin_lock_irqsave(&rq->lock);
  rq->curr = curr;
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
  KEXPECT_EQ(p->on_rq, 1);
  KEXPECT(run_until([&] { return s.done; }, 3));
  release(&t);
}

// ---- Class order: stop > real-time > fair > idle --------------------------

struct order_log {
  int order[8];
  int n;
};

struct order_arg {
  order_log* log;
  int id;
};

int log_and_exit(void* arg) {
  auto* a = static_cast<order_arg*>(arg);
  a->log->order[a->log->n++] = a->id;
  exit_current();
}

KTEST(sched_core, classes_run_in_order_and_by_priority) {
  setup();
  order_log log{};
  test_thread t[5];
  order_arg args[5] = {{&log, 0}, {&log, 1}, {&log, 2}, {&log, 3}, {&log, 4}};
  task_struct* p[5];
  for (int i = 0; i < 5; ++i) {
    p[i] = spawn(&t[i], log_and_exit, &args[i]);
    KASSERT(p[i]);
  }
  // Woken in an order unrelated to their rank.
  set_nice(p[0], 0);                // fair
  set_rt(p[1], SCHED_FIFO, 10);     // real-time, priority 89
  // CPU 0's own stopper, when an earlier test started the stoppers, stands
  // aside meanwhile and is the stop task again afterwards.
  task_struct* stopper = this_rq()->stop;
  sched_set_stop_task(0, p[2]);     // the stopper
  set_rt(p[3], SCHED_FIFO, 90);     // real-time, priority 9
  set_nice(p[4], -5);               // fair, but woken last
  for (int i = 0; i < 5; ++i) wake_up_new_task(p[i]);
  KEXPECT_EQ(this_rq()->rt.highest_prio.curr, 9);
  KEXPECT(run_until([&] { return log.n == 5; }));
  int expected[] = {2, 3, 1, 0, 4};
  for (int i = 0; i < 5; ++i) KEXPECT_EQ(log.order[i], expected[i]);
  KEXPECT_EQ(this_rq()->rt.highest_prio.curr, MAX_RT_PRIO);
  sched_set_stop_task(0, stopper);
  for (auto& th : t) release(&th);
}

// ---- Both CPUs ------------------------------------------------------------

struct cpu1_state {
  test_thread idle;       // stands for CPU 1's idle task
  test_thread worker;
  completion go;          // completed from CPU 0
  int worker_cpu;
  bool worker_done;
  bool failed;
};

int cpu1_worker(void* arg) {
  auto* s = static_cast<cpu1_state*>(arg);
  wait_for_completion(&s->go);
  s->worker_cpu = smp_processor_id();
  s->worker_done = true;
  exit_current();
}

// On CPU 1: becomes its idle task, as the CPU's bring-up will make it, runs
// a worker that sleeps until CPU 0 completes, then leaves the scheduler.
void run_cpu1(void* arg) {
  auto* s = static_cast<cpu1_state*>(arg);
  become_idle_of(1, &s->idle);
  thread_info* ti = current_thread_info();
  task_struct* w = spawn(&s->worker, cpu1_worker, s);
  if (!w || task_cpu(w) != 1) {
    s->failed = true;
  } else {
    wake_up_new_task(w);
    cpu_idle_until([&] { return s->worker_done; });
  }
  rq* rq = cpu_rq(1);
  rq->curr = rq->idle = nullptr;
  ti->task = nullptr;
}

KTEST(sched_core, second_cpu_sleeps_until_first_completes) {
  setup();
  static cpu1_state s;
  s = cpu1_state{};
  init_completion(&s.go);
  set_cpu_online(1, true);
  thread_union* stack = alloc_stack();
  KASSERT(ktest::start_on_cpu(1, stack, run_cpu1, &s));
  // Let the worker reach its wait on CPU 1, then wake it from here.
  for (int i = 0; i < 100000 && !(waitqueue_active(&s.go.wait) && s.worker.task.state); ++i) zs_checkpoint();
  KEXPECT(waitqueue_active(&s.go.wait));
  KEXPECT_EQ(s.worker.task.state, TASK_UNINTERRUPTIBLE);
  complete(&s.go);
  KEXPECT(ktest::wait_for_cpu(1, 1000000));
  set_cpu_online(1, false);
  KEXPECT(!s.failed);
  KEXPECT(s.worker_done);
  KEXPECT_EQ(s.worker_cpu, 1);
  release(&s.worker);
  free_stack(stack);
}

}  // namespace
namespace {

int plug_flushes;
bool plug_flushed_from_schedule;

void note_plug_flush(plug_callback* cb, bool from_schedule) {
  ++plug_flushes;
  plug_flushed_from_schedule = from_schedule;
  kfree(cb);
}

}  // namespace

KTEST(sched_core, a_task_going_to_sleep_flushes_its_block_plug) {
  ktest::tasks_up();
  KASSERT(ktest::run_in_thread([] {
    blk_plug plug;
    blk_start_plug(&plug);
    plug_flushes = 0;
    (void)KEXPECT(blk_check_plugged(note_plug_flush, nullptr, sizeof(plug_callback)) != nullptr);
    schedule();  // still running: the plug stays
    (void)KEXPECT_EQ(plug_flushes, 0);
    // Going to sleep (a pending signal ends the sleep at once).
    set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
    (void)KEXPECT_EQ(plug_flushes, 1);
    (void)KEXPECT(plug_flushed_from_schedule);
    blk_finish_plug(&plug);
  }));
}

}  // namespace zelvo
