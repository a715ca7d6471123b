// Workqueues on real worker threads: the system workqueues as start-up
// makes them, concurrency management through the scheduler hooks, flushing
// and cancelling from a sleeping task, the rescuer when workers cannot be
// created, and asynchronous calls. These run after the tests that play a
// pool's worker themselves (their file sorts first): once the pools have
// worker threads, those would take the items away.
#include "ktest_tasks.h"
#include "workqueue_internal.h"

#include <zelvo/async.h>
#include <zelvo/err.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

using ktest::tasks_up;

// Runs body() in a kernel thread, as ktest::run_in_thread does, letting one
// jiffy pass whenever the test gets the CPU back, so that sleeps and
// delayed items come due.
template <typename Body> bool run_in_thread(Body body, int max_rounds = 200000) {
  return ktest::run_in_thread(body, max_rounds, ktest::tick_once);
}

// The workqueues and their first workers, once, as the early initcall does
// (from a thread: creating workers sleeps, and the test is an idle task).
void workqueues_up() {
  tasks_up();
  idr_init_cache();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(run_in_thread([] { init_workqueues(); }));
}

struct item_log {
  work_struct work;
  char comm[TASK_COMM_LEN];
  task_struct* task;
  int cpu;
  u32 sleep;  // jiffies the function sleeps
  int runs;
  int seq;    // order of finishing
  bool was_worker;
};
int finish_seq;

void log_fn(work_struct* work) {
  item_log* l = container_of(work, item_log, work);
  task_struct* t = get_current();
  memcpy(l->comm, t->comm, TASK_COMM_LEN);
  l->task = t;
  l->cpu = smp_processor_id();
  l->was_worker = t->flags & TASK_F_WQ_WORKER;
  if (l->sleep) schedule_timeout_uninterruptible(static_cast<s32>(l->sleep));
  l->runs++;
  l->seq = ++finish_seq;
}

void init_log(item_log* l, u32 sleep = 0) {
  *l = item_log{};
  INIT_WORK(&l->work, log_fn);
  l->sleep = sleep;
}

task_struct* first_idle_task(worker_pool* pool) {
  return list_empty(&pool->idle_list) ? nullptr : list_entry(pool->idle_list.prev, worker, entry)->task;
}

}  // namespace

KTEST(workqueue_threads, system_queues_and_first_workers) {
  workqueues_up();
  KEXPECT(keventd_up());
  KEXPECT_STREQ(system_wq->name, "events");
  KEXPECT_STREQ(system_highpri_wq->name, "events_highpri");
  KEXPECT_STREQ(system_long_wq->name, "events_long");
  KEXPECT_STREQ(system_unbound_wq->name, "events_unbound");
  KEXPECT_STREQ(system_freezable_wq->name, "events_freezable");
  KEXPECT_EQ(get_pwq(WORK_CPU_UNBOUND, system_unbound_wq)->max_active, 512);
  // Each pool has a worker from its start; which one is the oldest idle one
  // depends on what ran before (idle workers beyond two are reaped, oldest
  // first), but its name is the pool's and its own number.
  const char* names[] = {"kworker/0:%d", "kworker/0:%dH", "kworker/u:%d", "kworker/u:%dH"};
  worker_pool* pools[] = {std_worker_pool(0, false), std_worker_pool(0, true), std_worker_pool(WORK_CPU_UNBOUND, false),
                          std_worker_pool(WORK_CPU_UNBOUND, true)};
  for (int i = 0; i < 4; ++i) {
    task_struct* t = first_idle_task(pools[i]);
    KASSERT(t);
    worker* w = list_entry(pools[i]->idle_list.prev, worker, entry);
    char name[TASK_COMM_LEN];
    snprintf(name, sizeof(name), names[i], w->id);
    KEXPECT_STREQ(t->comm, name);
  }
  KEXPECT(!(std_worker_pool(0, false)->flags & POOL_DISASSOCIATED));
  KEXPECT(std_worker_pool(WORK_CPU_UNBOUND, false)->flags & POOL_DISASSOCIATED);
}

KTEST(workqueue_threads, items_run_on_workers_and_flush_waits) {
  workqueues_up();
  static item_log a, b;
  init_log(&a, 3);
  init_log(&b);
  auto body = [] {
    KEXPECT(schedule_work(&a.work));
    KEXPECT(queue_work(system_unbound_wq, &b.work));
    KEXPECT(flush_work(&a.work));
    KEXPECT_EQ(a.runs, 1);
    flush_workqueue(system_unbound_wq);
    KEXPECT_EQ(b.runs, 1);
    KEXPECT(!flush_work(&a.work));
  };
  KASSERT(run_in_thread(body));
  KEXPECT(a.was_worker);
  KEXPECT_EQ(a.cpu, 0);
  KEXPECT(!strncmp(a.comm, "kworker/0:", 10));
  KEXPECT(!strncmp(b.comm, "kworker/u:", 10));
}

KTEST(workqueue_threads, a_sleeping_item_lets_another_worker_run) {
  workqueues_up();
  static item_log slow, quick, cpu1, cpu2;
  init_log(&slow, 20);
  init_log(&quick);
  init_log(&cpu1);
  init_log(&cpu2);
  auto body = [] {
    // Two items that do not sleep run one after the other on one worker.
    schedule_work_on(0, &cpu1.work);
    schedule_work_on(0, &cpu2.work);
    flush_work(&cpu2.work);
    KEXPECT_EQ(cpu1.task, cpu2.task);
    // The second item runs while the first sleeps, on another worker.
    schedule_work_on(0, &slow.work);
    schedule_work_on(0, &quick.work);
    flush_work(&slow.work);
    flush_work(&quick.work);
  };
  KASSERT(run_in_thread(body));
  KEXPECT(quick.seq < slow.seq);
  KEXPECT(quick.task != slow.task);
  KEXPECT_EQ(atomic_read(&std_worker_pool(0, false)->nr_running), 0);
}

namespace {

struct requeue_state {
  work_struct work;
  int runs;
  int refused;
};

void requeue_fn(work_struct* work) {
  auto* s = container_of(work, requeue_state, work);
  s->runs++;
  schedule_timeout_uninterruptible(1);
  if (!schedule_work(work)) s->refused++;
}

}  // namespace

KTEST(workqueue_threads, cancel_sync_stops_a_self_requeueing_item) {
  workqueues_up();
  static requeue_state s;
  s = {};
  INIT_WORK(&s.work, requeue_fn);
  static item_log running;
  init_log(&running, 10);
  auto body = [] {
    schedule_work(&s.work);
    while (s.runs < 3) schedule_timeout_uninterruptible(1);
    cancel_work_sync(&s.work);
    int runs = s.runs;
    KEXPECT_EQ(s.work.data, WORK_STRUCT_NO_POOL);
    schedule_timeout_uninterruptible(5);
    KEXPECT_EQ(s.runs, runs);  // nothing ran after the cancel returned

    // A running item: cancel waits for it and reports it was not pending.
    schedule_work(&running.work);
    while (!running.task) schedule_timeout_uninterruptible(1);
    KEXPECT(!cancel_work_sync(&running.work));
    KEXPECT_EQ(running.runs, 1);
  };
  KASSERT(run_in_thread(body));
}

namespace {
int dw_runs;
void count_dw(work_struct*) { dw_runs++; }
}  // namespace

KTEST(workqueue_threads, delayed_work_fires_and_cancel_sync_waits) {
  workqueues_up();
  static delayed_work dw;
  INIT_DELAYED_WORK(&dw, count_dw);
  dw_runs = 0;
  auto body = [] {
    u32 start = jiffies;
    KEXPECT(schedule_delayed_work(&dw, 5));
    KEXPECT(flush_delayed_work(&dw));  // queues it at once and waits
    KEXPECT(time_before(jiffies, start + 5));
    KEXPECT(schedule_delayed_work(&dw, 3));
    for (int i = 0; i < 50 && delayed_work_pending(&dw); ++i) schedule_timeout_uninterruptible(1);
    flush_work(&dw.work);
    KEXPECT(time_after_eq(jiffies, start + 3));
    KEXPECT_EQ(dw_runs, 2);
    KEXPECT(schedule_delayed_work(&dw, 100));
    KEXPECT(cancel_delayed_work_sync(&dw));
    KEXPECT(!timer_pending(&dw.timer));
    KEXPECT_EQ(dw_runs, 2);
  };
  KASSERT(run_in_thread(body));
}

KTEST(workqueue_threads, rescuer_runs_reclaim_items_when_workers_cannot_be_made) {
  workqueues_up();
  static workqueue* wq;
  static item_log block, rescued;
  init_log(&block, 30);
  init_log(&rescued);
  auto body = [] {
    wq = alloc_workqueue("wqreclaim", WQF_MEM_RECLAIM | WQF_HIGHPRI, 0);
    KASSERT(wq);
    KASSERT(wq->rescuer);
    KEXPECT_STREQ(wq->rescuer->task->comm, "wqreclaim");
    // Occupy every idle worker of the pool, then forbid new threads. The
    // worker that finds none idle left manages instead of taking its item;
    // the others sleep in theirs for longer than the manager's rest, so that
    // the item it left is still waiting when it tries again, however many
    // idle workers earlier work left in the pool.
    worker_pool* pool = std_worker_pool(0, true);
    int saved = max_threads;
    max_threads = nr_threads;
    int idle = pool->nr_idle;
    static item_log blockers[16];
    KASSERT(idle <= 16);
    for (int i = 0; i < idle; ++i) {
      init_log(&blockers[i], CREATE_COOLDOWN + 100);
      queue_work_on(0, system_highpri_wq, &blockers[i].work);
    }
    queue_work_on(0, wq, &rescued.work);
    for (int i = 0; i < 200 && !rescued.runs; ++i) schedule_timeout_uninterruptible(1);
    KEXPECT_EQ(rescued.runs, 1);
    KEXPECT(rescued.task == wq->rescuer->task);
    max_threads = saved;
    // The manager creates its worker after its rest; the mayday calls end.
    for (int i = 0; i < 3000 && timer_pending(&pool->mayday_timer); ++i) schedule_timeout_uninterruptible(1);
    KEXPECT(!timer_pending(&pool->mayday_timer));
    KEXPECT(pool->nr_workers > idle);
    destroy_workqueue(wq);
    for (int i = 0; i < idle; ++i) flush_work(&blockers[i].work);
  };
  KASSERT(run_in_thread(body, 2000000));
}

namespace {

async_cookie_t async_order[4];
int async_n;
bool async_in_worker;

void async_fn(void* data, async_cookie_t cookie) {
  schedule_timeout_uninterruptible(static_cast<s32>(reinterpret_cast<uintptr_t>(data)));
  async_in_worker = current_is_async();
  async_order[__atomic_fetch_add(&async_n, 1, __ATOMIC_RELAXED)] = cookie;
}

}  // namespace

KTEST(workqueue_threads, async_calls_wait_by_cookie) {
  workqueues_up();
  async_n = 0;
  auto body = [] {
    async_cookie_t slow = async_schedule(async_fn, reinterpret_cast<void*>(uintptr_t{10}));
    async_cookie_t quick = async_schedule(async_fn, reinterpret_cast<void*>(uintptr_t{1}));
    KEXPECT_EQ(quick, slow + 1);
    async_synchronize_cookie(slow);  // nothing below slow: at once
    async_synchronize_full();
    KEXPECT_EQ(async_n, 2);
    KEXPECT(async_in_worker);
  };
  KASSERT(run_in_thread(body));
  KEXPECT(!current_is_async());
}

}  // namespace zelvo
