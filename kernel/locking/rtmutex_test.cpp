#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/rtmutex.h>
#include <zelvo/string.h>

#include "../sched/sched_test_util.h"

namespace zelvo {
namespace {

using namespace sched_test;

// A test thread that takes `own`, then waits for `want` (interruptibly when
// asked), then sleeps until the test lets it go and releases both.
struct actor {
  actor(rt_mutex* o, rt_mutex* w, bool intr = false) : own(o), want(w), interruptible(intr) {}
  rt_mutex* own;
  rt_mutex* want;
  bool interruptible;
  int go = 0;
  int stage = 0;  // 1 own taken, 2 want taken or given up, 3 finished
  int result = 0;
  test_thread thread{};
  task_struct* task = nullptr;
};

int actor_main(void* arg) {
  auto* a = static_cast<actor*>(arg);
  if (a->own) rt_mutex_lock(a->own);
  __atomic_store_n(&a->stage, 1, __ATOMIC_RELEASE);
  if (a->want) {
    if (a->interruptible) a->result = rt_mutex_lock_interruptible(a->want, 0);
    else rt_mutex_lock(a->want);
  }
  __atomic_store_n(&a->stage, 2, __ATOMIC_RELEASE);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (__atomic_load_n(&a->go, __ATOMIC_ACQUIRE)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  if (a->want && a->result == 0) rt_mutex_unlock(a->want);
  if (a->own) rt_mutex_unlock(a->own);
  __atomic_store_n(&a->stage, 3, __ATOMIC_RELEASE);
  exit_current();
}

// Starts the actor; rt_priority 0 keeps it a nice-0 fair task.
void start(actor* a, u32 rt_priority) {
  a->task = spawn(&a->thread, actor_main, a);
  if (rt_priority) set_rt(a->task, SCHED_FIFO, rt_priority);
  wake_up_new_task(a->task);
}

bool blocked(const actor& a) { return __atomic_load_n(&a.task->pi_blocked_on, __ATOMIC_ACQUIRE) != nullptr; }
bool parked(const actor& a) {
  return __atomic_load_n(&a.stage, __ATOMIC_ACQUIRE) == 2 && task_state(a.task) == TASK_UNINTERRUPTIBLE;
}

void finish(actor* const* as, int n) {
  for (int i = 0; i < n; ++i) __atomic_store_n(&as[i]->go, 1, __ATOMIC_RELEASE);
  for (int i = 0; i < n; ++i) wake_up_process(as[i]->task);
  run_until([&] {
    for (int i = 0; i < n; ++i)
      if (__atomic_load_n(&as[i]->stage, __ATOMIC_ACQUIRE) != 3) return false;
    return true;
  });
}

KTEST(rtmutex, uncontended_paths_and_proxy_set_up) {
  setup();
  rt_mutex m;
  rt_mutex_init(&m);
  task_struct* cur = get_current();
  rt_mutex_lock(&m);
  KEXPECT(m.owner == reinterpret_cast<uintptr_t>(cur));
  KEXPECT(!spin_is_locked(&m.wait_lock));
  KEXPECT_EQ(rt_mutex_trylock(&m), 0);  // the owner itself
  rt_mutex_unlock(&m);
  KEXPECT(m.owner == 0);
  KEXPECT_EQ(rt_mutex_trylock(&m), 1);
  rt_mutex_unlock(&m);
  KEXPECT_EQ(rt_mutex_timed_lock(&m, nullptr, 1), 0);  // with detection: the slow path, still free
  rt_mutex_unlock(&m);

  // A proxy lock of a free mutex takes it for the given task at once.
  rt_mutex_waiter w{};
  KEXPECT_EQ(rt_mutex_start_proxy_lock(&m, &w, cur, 1), 1);
  KEXPECT(rt_mutex_owner(&m) == cur);
  KEXPECT(rt_mutex_next_owner(&m) == nullptr);
  rt_mutex_proxy_unlock(&m, cur);
  KEXPECT(m.owner == 0);
  rt_mutex_init_proxy_locked(&m, cur);
  KEXPECT(rt_mutex_owner(&m) == cur);
  rt_mutex_unlock(&m);
  rt_mutex_destroy(&m);
}

// A holds L1; B holds L2 and waits for L1; real-time C waits for L2: the
// boost reaches A through B, and every release undoes it.
KTEST(rtmutex, boost_follows_the_chain_and_is_dropped_at_release) {
  setup();
  rt_mutex l1, l2;
  rt_mutex_init(&l1);
  rt_mutex_init(&l2);
  actor a{&l1, nullptr}, b{&l2, &l1}, c{nullptr, &l2};
  start(&a, 0);
  KEXPECT(run_until([&] { return parked(a); }));
  start(&b, 0);
  KEXPECT(run_until([&] { return blocked(b); }));
  KEXPECT_EQ(a.task->prio, DEFAULT_PRIO);  // an equal waiter does not boost
  start(&c, 50);
  KEXPECT(run_until([&] { return blocked(c); }));
  KEXPECT_EQ(b.task->prio, 49);
  KEXPECT_EQ(a.task->prio, 49);
  KEXPECT(rt_task(a.task));
  KEXPECT(l1.owner == (reinterpret_cast<uintptr_t>(a.task) | RT_HAS_WAITERS));

  actor* all[] = {&a, &b, &c};
  finish(all, 3);
  KEXPECT_EQ(a.task->prio, DEFAULT_PRIO);
  KEXPECT_EQ(b.task->prio, DEFAULT_PRIO);
  KEXPECT(!rt_task(a.task));
  KEXPECT(l1.owner == 0 && l2.owner == 0);
  for (actor* x : all) release(&x->thread);
}

// A real-time waiter interrupted by a signal leaves the queue and takes its
// boost back from the owner.
KTEST(rtmutex, interrupted_waiter_deboosts_the_owner) {
  setup();
  rt_mutex l;
  rt_mutex_init(&l);
  actor a{&l, nullptr}, c{nullptr, &l, true};
  start(&a, 0);
  KEXPECT(run_until([&] { return parked(a); }));
  start(&c, 20);
  KEXPECT(run_until([&] { return blocked(c); }));
  KEXPECT_EQ(a.task->prio, 79);
  set_ti_thread_flag(task_thread_info(c.task), TIF_SIGPENDING);
  wake_up_process(c.task);
  KEXPECT(run_until([&] { return parked(c); }));
  KEXPECT_EQ(c.result, -EINTR);
  KEXPECT_EQ(a.task->prio, DEFAULT_PRIO);
  KEXPECT(l.owner == reinterpret_cast<uintptr_t>(a.task));  // no waiters left
  actor* all[] = {&a, &c};
  finish(all, 2);
  release(&a.thread);
  release(&c.thread);
}

// The lock handed to a woken waiter that has not run yet goes to a more
// important task that asks first; the woken one queues again.
KTEST(rtmutex, a_more_important_task_steals_from_a_woken_waiter) {
  setup();
  rt_mutex l;
  rt_mutex_init(&l);
  rt_mutex_lock(&l);  // held by the test
  actor b{nullptr, &l}, c{nullptr, &l};
  start(&b, 0);
  KEXPECT(run_until([&] { return blocked(b); }));
  rt_mutex_unlock(&l);  // wakes b, which has not run yet
  KEXPECT(l.owner == RT_HAS_WAITERS);
  start(&c, 10);
  KEXPECT(run_until([&] { return parked(c); }));
  KEXPECT(rt_mutex_owner(&l) == c.task);
  KEXPECT(run_until([&] { return blocked(b) && task_state(b.task) == TASK_UNINTERRUPTIBLE; }));
  actor* all[] = {&c, &b};
  finish(all, 2);
  KEXPECT(l.owner == 0);
  release(&b.thread);
  release(&c.thread);
}

// The walk from C boosts B, and A only when the limit allows a second
// step; reaching the limit is reported once per value.
KTEST(rtmutex, chain_depth_limit_is_reported_once_per_value) {
  setup();
  int saved = max_lock_depth;
  const char* expected[] = {"Maximum lock depth 1 reached task: ", nullptr, "Maximum lock depth 2 reached task: "};
  int limits[] = {1, 1, 2};
  for (int round = 0; round < 3; ++round) {
    max_lock_depth = limits[round];
    rt_mutex l1, l2, l3;
    rt_mutex_init(&l1);
    rt_mutex_init(&l2);
    rt_mutex_init(&l3);
    // Chain: D waits for L3 held by C, which waits for L2 held by B, which
    // waits for L1 held by A.
    actor a{&l1, nullptr}, b{&l2, &l1}, c{&l3, &l2}, d{nullptr, &l3};
    start(&a, 0);
    KEXPECT(run_until([&] { return parked(a); }));
    start(&b, 0);
    KEXPECT(run_until([&] { return blocked(b); }));
    start(&c, 0);
    KEXPECT(run_until([&] { return blocked(c); }));
    u64 mark = ktest::log_mark();
    start(&d, 30);
    KEXPECT(run_until([&] { return blocked(d); }));
    const char* log = ktest::log_since(mark);
    if (expected[round]) KEXPECT(strstr(log, expected[round]) != nullptr);
    else KEXPECT(strstr(log, "Maximum lock depth") == nullptr);
    KEXPECT_EQ(b.task->prio, 69);
    KEXPECT_EQ(a.task->prio, limits[round] == 1 ? DEFAULT_PRIO : 69);  // beyond a limit of 1
    actor* all[] = {&a, &b, &c, &d};
    finish(all, 4);
    for (actor* x : all) release(&x->thread);
  }
  max_lock_depth = saved;
}

}  // namespace
}  // namespace zelvo
