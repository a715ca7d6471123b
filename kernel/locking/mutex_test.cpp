#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mutex.h>
#include <zelvo/smp.h>

#include "lock_test_util.h"

namespace zelvo {
namespace {

using namespace locktest;

KTEST(mutex, uncontended_paths_move_the_count_and_the_owner) {
  mutex m;  // ready as defined
  KEXPECT_EQ(mutex_trylock(&m), 1);
  KEXPECT_EQ(atomic_read(&m.count), 0);
  KEXPECT(m.owner == get_current());
  KEXPECT_EQ(mutex_trylock(&m), 0);
  KEXPECT_EQ(atomic_read(&m.count), 0);
  mutex_unlock(&m);
  KEXPECT_EQ(atomic_read(&m.count), 1);
  KEXPECT(m.owner == nullptr);

  mutex_init(&m);
  mutex_lock(&m);
  KEXPECT_EQ(atomic_read(&m.count), 0);
  KEXPECT(mutex_is_locked(&m));
  mutex_unlock(&m);
  KEXPECT(!mutex_is_locked(&m));
  {
    mutex_guard g(&m);
    KEXPECT(m.owner == get_current());
  }
  KEXPECT_EQ(atomic_read(&m.count), 1);
}

KTEST(mutex, a_pending_signal_ends_only_a_wait_it_may_end) {
  mutex m;
  signal_pending_scope signal;
  // A free mutex is taken even with a signal pending.
  KEXPECT_EQ(mutex_lock_interruptible(&m), 0);
  KEXPECT(m.owner == get_current());
  // Held: the interruptible locker gives up instead of sleeping, leaving
  // no record behind and the mutex held.
  KEXPECT_EQ(mutex_lock_interruptible(&m), -EINTR);
  KEXPECT_EQ(list_length(&m.wait_list), 0);
  KEXPECT(mutex_is_locked(&m));
  KEXPECT_EQ(task_state(get_current()), TASK_RUNNING);
  // The count left at -1 sends the release to the slow path, which finds
  // nobody to wake.
  mutex_unlock(&m);
  KEXPECT_EQ(atomic_read(&m.count), 1);
  KEXPECT_EQ(mutex_lock_killable(&m), 0);
  mutex_unlock(&m);
}

KTEST(mutex, release_wakes_only_the_oldest_waiter_which_stays_queued) {
  mutex m;
  mutex_init(&m);
  mutex_lock(&m);
  sleeper<mutex_waiter> s[3];
  for (auto& w : s) w.queue(&m.wait_list);
  atomic_set(&m.count, -1);  // as the queued waiters leave it

  mutex_unlock(&m);
  KEXPECT_EQ(atomic_read(&m.count), 1);
  KEXPECT(!s[0].asleep());
  KEXPECT(s[1].asleep());
  KEXPECT(s[2].asleep());
  KEXPECT_EQ(list_length(&m.wait_list), 3);
  // A task arriving before the woken one runs may take the free mutex.
  KEXPECT_EQ(mutex_trylock(&m), 1);
  for (auto& w : s) list_del(&w.waiter.list);
  mutex_unlock(&m);
}

KTEST(mutex, atomic_dec_and_mutex_lock_takes_the_mutex_only_for_the_last_count) {
  struct {
    int counter;
    int result;
    int after;
    bool held;
  } const cases[] = {{3, 0, 2, false}, {2, 0, 1, false}, {1, 1, 0, true}};
  for (const auto& c : cases) {
    mutex m;
    atomic_t cnt = {c.counter};
    KEXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), c.result);
    KEXPECT_EQ(atomic_read(&cnt), c.after);
    KEXPECT_EQ(mutex_is_locked(&m), c.held);
    if (c.held) mutex_unlock(&m);
  }
}

// ---- Two CPUs ---------------------------------------------------------------

struct contended {
  mutex m;
  u32 queued_ahead;  // waiter records queued before the second CPU's
  u32 acquired;
  int count_when_acquired;
  int list_when_acquired;
  u32 released;
  u32 release_once_queued;  // wait for a waiter before releasing
};

void lock_then_report(void* arg) {
  auto* c = static_cast<contended*>(arg);
  mutex_lock(&c->m);
  c->count_when_acquired = atomic_read(&c->m.count);
  c->list_when_acquired = list_length(&c->m.wait_list);
  store(&c->acquired, 1);
  wait_until([&] { return load(&c->released) != 0; });
  if (c->release_once_queued) wait_until([&] { return list_length(&c->m.wait_list) != 0; });
  mutex_unlock(&c->m);
}

// The second CPU sleeps on a held mutex and takes it once it is released;
// with nobody else waiting it leaves the count at 0, else at -1. The holder
// shows as off its CPU, so the locker sleeps instead of spinning on it.
KTEST(mutex, a_sleeping_waiter_takes_the_released_mutex) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  task_struct* holder = get_current();
  int saved_on_cpu = holder->on_cpu;
  holder->on_cpu = 0;
  for (int others = 0; others < 2; ++others) {
    contended c{};
    mutex_init(&c.m);
    mutex_lock(&c.m);
    sleeper<mutex_waiter> ahead;
    if (others) ahead.queue(&c.m.wait_list);
    KASSERT(ktest::start_on_cpu(1, stack, lock_then_report, &c));
    KEXPECT(wait_until([&] { return list_length(&c.m.wait_list) == 1 + others; }));
    KEXPECT_EQ(atomic_read(&c.m.count), -1);
    KEXPECT_EQ(load(&c.acquired), 0u);
    mutex_unlock(&c.m);
    KEXPECT(wait_until([&] { return load(&c.acquired) != 0; }));
    KEXPECT_EQ(c.count_when_acquired, others ? -1 : 0);
    KEXPECT_EQ(c.list_when_acquired, others);
    store(&c.released, 1);
    KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
    if (others) list_del(&ahead.waiter.list);
    KEXPECT_EQ(list_length(&c.m.wait_list), 0);
  }
  holder->on_cpu = saved_on_cpu;
  free_stack(stack);
}

KTEST(mutex, killable_wait_ignores_an_ordinary_signal) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  contended c{};
  mutex_init(&c.m);
  c.release_once_queued = 1;
  KASSERT(ktest::start_on_cpu(1, stack, lock_then_report, &c));
  KASSERT(wait_until([&] { return load(&c.acquired) != 0; }));
  {
    signal_pending_scope signal;
    // Released by the second CPU once this CPU sleeps on the mutex.
    store(&c.released, 1);
    KEXPECT_EQ(mutex_lock_killable(&c.m), 0);
  }
  KEXPECT(c.m.owner == get_current());
  mutex_unlock(&c.m);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  free_stack(stack);
}

// Both CPUs update a counter in several steps under the mutex, each through
// a different locking call: no update is lost and no two holders overlap.
struct shared_counter {
  mutex m;
  u32 inside;
  u32 overlaps;
  u32 value;
  u32 done;
};

constexpr u32 ROUNDS = 300;

void hammer(shared_counter* s, u32 round) {
  switch (round % 3) {
    case 0: mutex_lock(&s->m); break;
    case 1:
      if (mutex_lock_interruptible(&s->m)) return;
      break;
    default:
      while (!mutex_trylock(&s->m)) checkpoint();
  }
  if (__atomic_fetch_add(&s->inside, 1, __ATOMIC_RELAXED)) s->overlaps++;
  u32 v = s->value;
  checkpoint();
  s->value = v + 1;
  __atomic_fetch_sub(&s->inside, 1, __ATOMIC_RELAXED);
  mutex_unlock(&s->m);
}

void hammer_on_cpu(void* arg) {
  auto* s = static_cast<shared_counter*>(arg);
  for (u32 i = 0; i < ROUNDS; ++i) hammer(s, i);
  store(&s->done, 1);
}

KTEST(mutex, both_cpus_exclude_each_other_and_lose_no_update) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  shared_counter s{};
  mutex_init(&s.m);
  KASSERT(ktest::start_on_cpu(1, stack, hammer_on_cpu, &s));
  for (u32 i = 0; i < ROUNDS; ++i) hammer(&s, i + 1);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  KEXPECT_EQ(s.value, 2 * ROUNDS);
  KEXPECT_EQ(s.overlaps, 0u);
  KEXPECT_EQ(atomic_read(&s.m.count), 1);
  KEXPECT_EQ(list_length(&s.m.wait_list), 0);
  free_stack(stack);
}

}  // namespace
}  // namespace zelvo
