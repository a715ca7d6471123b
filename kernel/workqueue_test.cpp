// Workqueue tests driven without worker threads: the test itself plays the
// worker of a pool, so that queueing, the pending bit, per-pool queue
// choice, max_active, delayed items, cancelling and flush colours can be
// checked step by step.
#include "workqueue_internal.h"

#include <zelvo/jiffies.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>

#include "sched/sched_test_util.h"

#include <asm/irqflags.h>

namespace zelvo {

namespace {

// Runs per item; slot 8 counts items outside the array (delayed ones).
int ran[9];
int order[64];
int n_order;

void count_fn(work_struct* work);
work_struct items[8];

void count_fn(work_struct* work) {
  int i = work >= items && work < items + 8 ? static_cast<int>(work - items) : 8;
  ran[i]++;
  if (n_order < 64) order[n_order] = i;
  n_order++;
}

void reset_log() {
  for (int& r : ran) r = 0;
  n_order = 0;
  for (work_struct& w : items) INIT_WORK(&w, count_fn);
}

// Plays one worker of pool: runs what its work list holds, as a worker
// thread's inner loop does. Returns the number of items run.
int drive_pool(worker_pool* pool) {
  worker w{};
  INIT_LIST_HEAD(&w.entry);
  INIT_HLIST_NODE(&w.hentry);
  INIT_LIST_HEAD(&w.scheduled);
  w.pool = pool;
  w.task = get_current();
  w.flags = WORKER_PREP;
  int before = n_order;
  spin_lock_irq(&pool->lock);
  while (!list_empty(&pool->worklist)) {
    work_struct* work = list_entry(pool->worklist.next, work_struct, entry);
    if (work_data(work) & WORK_STRUCT_LINKED) move_linked_works(work, &w.scheduled, nullptr);
    else process_one_work(&w, work);
    process_scheduled_works(&w);
  }
  spin_unlock_irq(&pool->lock);
  return n_order - before;
}

// Calls fn on every standard pool: both of each CPU and the unbound ones.
template <typename Fn> void for_each_standard_pool(Fn fn) {
  int cpu;
  for (int highpri = 0; highpri < 2; ++highpri) {
    for_each_possible_cpu(cpu) fn(std_worker_pool(cpu, highpri));
    fn(std_worker_pool(WORK_CPU_UNBOUND, highpri));
  }
}

// Worker threads, once an earlier test has started them as start-up does,
// would run the items this test means to run itself whenever it lets other
// tasks run. A pool with a running worker wakes no other, so the test
// counts as one in every standard pool while it plays the worker.
void hold_off_workers() {
  for_each_standard_pool([](worker_pool* pool) {
    spin_lock_irq(&pool->lock);
    atomic_inc(&pool->nr_running);
    spin_unlock_irq(&pool->lock);
  });
}

// Gives the pools back to their workers, waking one where items wait.
void let_workers_run() {
  for_each_standard_pool([](worker_pool* pool) {
    spin_lock_irq(&pool->lock);
    if (atomic_dec_return(&pool->nr_running) == 0 && !list_empty(&pool->worklist) && !list_empty(&pool->idle_list))
      wake_up_process(list_entry(pool->idle_list.next, worker, entry)->task);
    spin_unlock_irq(&pool->lock);
  });
}

struct wq_fixture {
  workqueue* wq;
  explicit wq_fixture(u32 flags = 0, int max_active = 0) {
    sched_test::setup();
    idr_init_cache();
    // A fresh wheel only when there is none: pools' timers may be on it.
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    init_worker_pools();
    hold_off_workers();
    reset_log();
    wq = alloc_workqueue("wqtest%d", flags, max_active, 1);
  }
  ~wq_fixture() {
    drive_pool(get_pwq((wq->flags & WQF_UNBOUND) ? WORK_CPU_UNBOUND : 0, wq)->pool);
    destroy_workqueue(wq);
    let_workers_run();
  }
};

}  // namespace

KTEST(workqueue, queueing_sets_pending_once_and_points_at_the_pwq) {
  wq_fixture f;
  KASSERT(f.wq);
  KEXPECT_STREQ(f.wq->name, "wqtest1");
  KEXPECT_EQ(items[0].data, WORK_STRUCT_NO_POOL);
  KEXPECT(queue_work(f.wq, &items[0]));
  KEXPECT(!(queue_work(f.wq, &items[0])));  // already pending: not queued twice
  pool_workqueue* pwq = get_pwq(0, f.wq);
  KEXPECT_EQ(get_work_pwq(&items[0]), pwq);
  KEXPECT_EQ(to_kaddr(pwq) & 0xff, 0u);
  KEXPECT(work_pending(&items[0]));
  KEXPECT_EQ(pwq->pool, std_worker_pool(0, false));
  KEXPECT_EQ(pwq->nr_in_flight[pwq->work_color], 1);
  KEXPECT_EQ(work_busy(&items[0]), WORK_BUSY_PENDING);

  KEXPECT_EQ(drive_pool(pwq->pool), 1);
  KEXPECT_EQ(ran[0], 1);
  // Off queue it remembers its pool and nothing else.
  KEXPECT_EQ(items[0].data, static_cast<u32>(pwq->pool->id) << WORK_OFFQ_POOL_SHIFT);
  KEXPECT_EQ(get_work_pool(&items[0]), pwq->pool);
  KEXPECT_EQ(pwq->nr_active, 0);
  KEXPECT(!(flush_work(&items[0])));  // idle: nothing to wait for
  KEXPECT(queue_work(f.wq, &items[0]));
  KEXPECT_EQ(drive_pool(pwq->pool), 1);
  KEXPECT_EQ(ran[0], 2);
}

KTEST(workqueue, pwq_choice_by_flags_and_cpu) {
  wq_fixture bound;
  wq_fixture hi(WQF_HIGHPRI);
  wq_fixture unbound(WQF_UNBOUND);
  KEXPECT_EQ(get_pwq(0, bound.wq)->pool, std_worker_pool(0, false));
  KEXPECT_EQ(get_pwq(0, hi.wq)->pool, std_worker_pool(0, true));
  KEXPECT_EQ(get_pwq(WORK_CPU_UNBOUND, unbound.wq)->pool, std_worker_pool(WORK_CPU_UNBOUND, false));
  KEXPECT_EQ(get_pwq(0, unbound.wq), nullptr);
  KEXPECT_EQ(get_pwq(NR_CPUS + 1, bound.wq), nullptr);
  KEXPECT_EQ(to_kaddr(get_pwq(WORK_CPU_UNBOUND, unbound.wq)) & 0xff, 0u);

  KEXPECT(queue_work_on(0, bound.wq, &items[0]));
  KEXPECT_EQ(get_work_pwq(&items[0]), get_pwq(0, bound.wq));
  KEXPECT(queue_work(unbound.wq, &items[1]));
  KEXPECT_EQ(get_work_pwq(&items[1])->pool->cpu, WORK_CPU_UNBOUND);
  KEXPECT_EQ(drive_pool(std_worker_pool(0, false)), 1);
  KEXPECT_EQ(drive_pool(std_worker_pool(WORK_CPU_UNBOUND, false)), 1);
}

KTEST(workqueue, max_active_holds_back_and_releases_in_order) {
  wq_fixture f(0, 1);
  for (int i = 0; i < 3; ++i) KEXPECT(queue_work_on(0, f.wq, &items[i]));
  pool_workqueue* pwq = get_pwq(0, f.wq);
  KEXPECT_EQ(pwq->nr_active, 1);
  KEXPECT(work_data(&items[1]) & WORK_STRUCT_DELAYED);
  KEXPECT(workqueue_congested(0, f.wq));
  KEXPECT(!(workqueue_congested(1, f.wq)));
  // Each finished item lets the next one in: strictly one after another.
  KEXPECT_EQ(drive_pool(pwq->pool), 3);
  KEXPECT_EQ(order[0], 0);
  KEXPECT_EQ(order[1], 1);
  KEXPECT_EQ(order[2], 2);

  for (int i = 0; i < 4; ++i) queue_work_on(0, f.wq, &items[i]);
  workqueue_set_max_active(f.wq, 3);
  KEXPECT_EQ(pwq->nr_active, 3);
  KEXPECT(!(work_data(&items[2]) & WORK_STRUCT_DELAYED));
  KEXPECT(work_data(&items[3]) & WORK_STRUCT_DELAYED);
  KEXPECT_EQ(drive_pool(pwq->pool), 4);
}

KTEST(workqueue, max_active_is_clamped) {
  sched_test::setup();
  idr_init_cache();
  init_worker_pools();
  const int cases[][2] = {{0, WQ_DFL_ACTIVE}, {-3, 1}, {600, WQ_MAX_ACTIVE}, {7, 7}};
  for (const auto& c : cases) {
    workqueue* wq = alloc_workqueue("clamp", 0, c[0]);
    KASSERT(wq);
    KEXPECT_EQ(wq->saved_max_active, c[1]);
    KEXPECT_EQ(get_pwq(0, wq)->max_active, c[1]);
    destroy_workqueue(wq);
  }
}

KTEST(workqueue, cancel_takes_queued_and_delayed_items_off) {
  wq_fixture f(0, 1);
  pool_workqueue* pwq = get_pwq(0, f.wq);
  queue_work_on(0, f.wq, &items[0]);
  queue_work_on(0, f.wq, &items[1]);  // held back by max_active
  KEXPECT(cancel_work_sync(&items[1]));
  KEXPECT_EQ(items[1].data, WORK_STRUCT_NO_POOL);
  KEXPECT(list_empty(&pwq->delayed_works));
  KEXPECT(cancel_work_sync(&items[0]));
  KEXPECT_EQ(pwq->nr_active, 0);
  KEXPECT_EQ(pwq->nr_in_flight[pwq->work_color], 0);
  KEXPECT(!(cancel_work_sync(&items[0])));
  KEXPECT_EQ(drive_pool(pwq->pool), 0);

  delayed_work dw;
  INIT_DELAYED_WORK(&dw, count_fn);
  KEXPECT(queue_delayed_work_on(0, f.wq, &dw, 10));
  KEXPECT(timer_pending(&dw.timer));
  KEXPECT_EQ(dw.timer.expires, jiffies + 10);
  KEXPECT(!(queue_delayed_work_on(0, f.wq, &dw, 10)));
  KEXPECT(cancel_delayed_work_sync(&dw));
  KEXPECT(!(timer_pending(&dw.timer)));
  KEXPECT(!(work_pending(&dw.work)));
}

KTEST(workqueue, delayed_work_timer_and_mod) {
  wq_fixture f;
  pool_workqueue* pwq = get_pwq(0, f.wq);
  delayed_work dw;
  INIT_DELAYED_WORK(&dw, count_fn);

  // Delay 0 never goes through the timer.
  KEXPECT(queue_delayed_work(f.wq, &dw, 0));
  KEXPECT(!(timer_pending(&dw.timer)));
  KEXPECT_EQ(get_work_pwq(&dw.work), pwq);
  KEXPECT(cancel_delayed_work(&dw));
  KEXPECT_EQ(get_work_pool(&dw.work), pwq->pool);  // keeps its last pool

  // Idle: mod queues and says it was not pending; pending: re-arms.
  KEXPECT(!(mod_delayed_work_on(0, f.wq, &dw, 5)));
  KEXPECT_EQ(dw.timer.expires, jiffies + 5);
  KEXPECT(mod_delayed_work_on(0, f.wq, &dw, 50));
  KEXPECT_EQ(dw.timer.expires, jiffies + 50);
  KEXPECT_EQ(dw.wq, f.wq);

  // The expiry queues it on the recorded queue and CPU.
  u32 flags = arch_local_irq_save();
  KEXPECT(del_timer(&dw.timer));
  delayed_work_timer_fn(reinterpret_cast<unsigned long>(&dw));
  arch_local_irq_restore(flags);
  KEXPECT_EQ(get_work_pwq(&dw.work), pwq);
  KEXPECT_EQ(drive_pool(pwq->pool), 1);
  KEXPECT(!(cancel_delayed_work(&dw)));
}

namespace {

struct flusher_arg {
  workqueue* wq;
  bool done;
};

int flusher_fn(void* p) {
  auto* a = static_cast<flusher_arg*>(p);
  flush_workqueue(a->wq);
  a->done = true;
  sched_test::exit_current();
}

}  // namespace

KTEST(workqueue, flush_waits_for_items_of_earlier_colours_only) {
  wq_fixture f;
  pool_workqueue* pwq = get_pwq(0, f.wq);
  // Nothing in flight: done at once, the colour moves on.
  int color = f.wq->work_color;
  flush_workqueue(f.wq);
  KEXPECT_EQ(f.wq->work_color, work_next_color(color));
  KEXPECT_EQ(f.wq->flush_color, f.wq->work_color);

  queue_work_on(0, f.wq, &items[0]);
  sched_test::test_thread t1, t2;
  flusher_arg a1{f.wq, false}, a2{f.wq, false};
  KASSERT(sched_test::spawn(&t1, flusher_fn, &a1));
  wake_up_new_task(&t1.task);
  sched_test::run_until([&] { return f.wq->first_flusher != nullptr; });
  // An item queued after the first flush started has the next colour; the
  // second flush waits for it too.
  queue_work_on(0, f.wq, &items[1]);
  KEXPECT(get_work_color(&items[0]) != get_work_color(&items[1]));
  KASSERT(sched_test::spawn(&t2, flusher_fn, &a2));
  wake_up_new_task(&t2.task);
  sched_test::run_until([&] { return !list_empty(&f.wq->flusher_queue); });
  KEXPECT(!(a1.done));

  // Running only the first item completes the first flush, not the second.
  spin_lock_irq(&pwq->pool->lock);
  worker w{};
  INIT_LIST_HEAD(&w.entry);
  INIT_HLIST_NODE(&w.hentry);
  INIT_LIST_HEAD(&w.scheduled);
  w.pool = pwq->pool;
  w.task = get_current();
  w.flags = WORKER_PREP;
  process_one_work(&w, &items[0]);
  spin_unlock_irq(&pwq->pool->lock);
  KEXPECT(sched_test::run_until([&] { return a1.done; }));
  KEXPECT(!(a2.done));
  drive_pool(pwq->pool);
  KEXPECT(sched_test::run_until([&] { return a2.done; }));
  KEXPECT_EQ(f.wq->first_flusher, nullptr);
  sched_test::run_until([&] { return t1.task.state == TASK_DEAD && t2.task.state == TASK_DEAD; }, 10);
  sched_test::release(&t1);
  sched_test::release(&t2);
}

KTEST(workqueue, flushes_beyond_the_colours_wait_on_overflow_and_finish_in_order) {
  wq_fixture f;
  pool_workqueue* pwq = get_pwq(0, f.wq);
  constexpr int N = WORK_NR_COLORS + 1;
  sched_test::test_thread t[N];
  flusher_arg a[N];
  for (int i = 0; i < N; ++i) {
    // A fresh item of the current colour before each flush, so that every
    // flush has something to wait for.
    work_struct* item = &items[i % 8];
    if (!work_pending(item)) queue_work_on(0, f.wq, item);
    a[i] = {f.wq, false};
    KASSERT(sched_test::spawn(&t[i], flusher_fn, &a[i]));
    wake_up_new_task(&t[i].task);
    sched_test::run_until([&] { return a[i].done || t[i].task.state != TASK_RUNNING; }, 50);
  }
  KEXPECT(!(list_empty(&f.wq->flusher_overflow)));
  for (int i = 0; i < N; ++i) KEXPECT(!(a[i].done));
  drive_pool(pwq->pool);
  KEXPECT(sched_test::run_until([&] {
    drive_pool(pwq->pool);
    for (auto& x : a)
      if (!x.done) return false;
    return true;
  }));
  KEXPECT(list_empty(&f.wq->flusher_overflow));
  KEXPECT_EQ(f.wq->first_flusher, nullptr);
  for (auto& x : t) {
    sched_test::run_until([&] { return x.task.state == TASK_DEAD; }, 10);
    sched_test::release(&x);
  }
}

namespace {

struct barrier_arg {
  work_struct* work;
  bool ret;
  bool done;
};

int flush_work_fn(void* p) {
  auto* a = static_cast<barrier_arg*>(p);
  a->ret = flush_work(a->work);
  a->done = true;
  sched_test::exit_current();
}

}  // namespace

KTEST(workqueue, flush_work_barrier_sits_right_behind_the_item) {
  wq_fixture f;
  pool_workqueue* pwq = get_pwq(0, f.wq);
  queue_work_on(0, f.wq, &items[0]);
  queue_work_on(0, f.wq, &items[1]);
  sched_test::test_thread t;
  barrier_arg a{&items[0], false, false};
  KASSERT(sched_test::spawn(&t, flush_work_fn, &a));
  wake_up_new_task(&t.task);
  sched_test::run_until([&] { return work_data(&items[0]) & WORK_STRUCT_LINKED; });
  KEXPECT(work_data(&items[0]) & WORK_STRUCT_LINKED);
  // The barrier is linked to item 0 and runs before item 1.
  work_struct* barrier = list_entry(items[0].entry.next, work_struct, entry);
  KEXPECT_EQ(get_work_color(barrier), WORK_NO_COLOR);
  KEXPECT_EQ(barrier->entry.next, &items[1].entry);
  KEXPECT_EQ(pwq->nr_active, 2);  // the barrier does not count

  spin_lock_irq(&pwq->pool->lock);
  worker w{};
  INIT_LIST_HEAD(&w.entry);
  INIT_HLIST_NODE(&w.hentry);
  INIT_LIST_HEAD(&w.scheduled);
  w.pool = pwq->pool;
  w.task = get_current();
  w.flags = WORKER_PREP;
  move_linked_works(&items[0], &w.scheduled, nullptr);
  KEXPECT_EQ(w.scheduled.next, &items[0].entry);
  KEXPECT_EQ(w.scheduled.prev, &barrier->entry);
  process_scheduled_works(&w);
  spin_unlock_irq(&pwq->pool->lock);
  KEXPECT(sched_test::run_until([&] { return a.done; }));
  KEXPECT(a.ret);
  KEXPECT_EQ(ran[1], 0);
  drive_pool(pwq->pool);
  sched_test::run_until([&] { return t.task.state == TASK_DEAD; }, 10);
  sched_test::release(&t);
}

KTEST(workqueue, draining_refuses_foreign_queueing) {
  wq_fixture f;
  f.wq->flags |= WQF_DRAINING;
  KEXPECT(queue_work_on(0, f.wq, &items[0]));  // pending set, but not queued
  KEXPECT(!(work_data(&items[0]) & WORK_STRUCT_PWQ));
  KEXPECT(list_empty(&items[0].entry));
  f.wq->flags &= ~WQF_DRAINING;
}

namespace {
work_struct* executed;
void record_fn(work_struct* work) { executed = work; }
}  // namespace

KTEST(workqueue, execute_in_process_context_runs_at_once_from_a_task) {
  execute_work ew;
  executed = nullptr;
  KEXPECT_EQ(execute_in_process_context(record_fn, &ew), 0);
  KEXPECT_EQ(executed, &ew.work);
}

}  // namespace zelvo
