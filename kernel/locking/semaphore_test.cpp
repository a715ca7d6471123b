#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/semaphore.h>

#include "lock_test_util.h"

namespace zelvo {
namespace {

using namespace locktest;

KTEST(semaphore, trylock_takes_only_an_available_hold) {
  struct {
    u32 count;
    int result;
    u32 after;
  } const cases[] = {{0, 1, 0}, {1, 0, 0}, {2, 0, 1}};
  for (const auto& c : cases) {
    semaphore sem = {{}, c.count};
    KEXPECT_EQ(down_trylock(&sem), c.result);
    KEXPECT_EQ(sem.count, c.after);
  }
}

KTEST(semaphore, release_without_waiters_raises_the_count) {
  semaphore sem;
  sema_init(&sem, 0);
  up(&sem);
  KEXPECT_EQ(sem.count, 1u);
  down(&sem);  // does not sleep
  KEXPECT_EQ(sem.count, 0u);
  up(&sem);
  up(&sem);
  KEXPECT_EQ(down_interruptible(&sem), 0);
  KEXPECT_EQ(down_timeout(&sem, 0), 0);  // free: the timeout does not matter
  KEXPECT_EQ(sem.count, 0u);
}

KTEST(semaphore, a_wait_that_cannot_be_served_leaves_no_record) {
  semaphore sem = {{}, 0};
  KEXPECT_EQ(down_timeout(&sem, 0), -ETIME);
  KEXPECT_EQ(down_timeout(&sem, -5), -ETIME);
  KEXPECT_EQ(list_length(&sem.wait_list), 0);
  {
    signal_pending_scope signal;
    KEXPECT_EQ(down_interruptible(&sem), -EINTR);
    KEXPECT_EQ(list_length(&sem.wait_list), 0);
    up(&sem);
    KEXPECT_EQ(down_interruptible(&sem), 0);  // free: the signal does not matter
  }
  KEXPECT_EQ(sem.count, 0u);
  KEXPECT_EQ(task_state(get_current()), TASK_RUNNING);
}

// ---- Two CPUs ---------------------------------------------------------------

struct signal_wait {
  semaphore sem;
  u32 returned;
};

void down_and_report(void* arg) {
  auto* w = static_cast<signal_wait*>(arg);
  down(&w->sem);
  store(&w->returned, 1);
}

// The release hands the semaphore to the oldest waiter, not to the count:
// a task arriving after it finds nothing to take.
KTEST(semaphore, release_hands_over_to_the_oldest_waiter) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  signal_wait w{};
  sema_init(&w.sem, 0);
  sleeper<semaphore_waiter> older;
  older.queue(&w.sem.wait_list);
  KASSERT(ktest::start_on_cpu(1, stack, down_and_report, &w));
  KEXPECT(wait_until([&] { return list_length(&w.sem.wait_list) == 2; }));

  up(&w.sem);
  KEXPECT(older.waiter.handed_over);
  KEXPECT(!older.asleep());
  KEXPECT_EQ(w.sem.count, 0u);
  KEXPECT_EQ(down_trylock(&w.sem), 1);
  for (u32 n = 0; n < 1000; ++n) checkpoint();
  KEXPECT_EQ(load(&w.returned), 0u);  // the second CPU still waits

  up(&w.sem);
  KEXPECT(wait_until([&] { return load(&w.returned) != 0; }));
  KEXPECT_EQ(w.sem.count, 0u);
  KEXPECT_EQ(list_length(&w.sem.wait_list), 0);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  free_stack(stack);
}

// Both CPUs update a counter in several steps under a semaphore of one:
// no update is lost and no two holders overlap.
struct shared_counter {
  semaphore sem;
  u32 inside;
  u32 overlaps;
  u32 value;
};

constexpr u32 ROUNDS = 300;

void hammer(shared_counter* s, u32 round) {
  if (round % 2) down(&s->sem);
  else while (down_trylock(&s->sem)) checkpoint();
  if (__atomic_fetch_add(&s->inside, 1, __ATOMIC_RELAXED)) s->overlaps++;
  u32 v = s->value;
  checkpoint();
  s->value = v + 1;
  __atomic_fetch_sub(&s->inside, 1, __ATOMIC_RELAXED);
  up(&s->sem);
}

void hammer_on_cpu(void* arg) {
  auto* s = static_cast<shared_counter*>(arg);
  for (u32 i = 0; i < ROUNDS; ++i) hammer(s, i);
}

KTEST(semaphore, both_cpus_exclude_each_other_and_lose_no_update) {
  thread_union* stack = new_stack();
  KASSERT(stack != nullptr);
  shared_counter s{};
  sema_init(&s.sem, 1);
  KASSERT(ktest::start_on_cpu(1, stack, hammer_on_cpu, &s));
  for (u32 i = 0; i < ROUNDS; ++i) hammer(&s, i + 1);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  KEXPECT_EQ(s.value, 2 * ROUNDS);
  KEXPECT_EQ(s.overlaps, 0u);
  KEXPECT_EQ(s.sem.count, 1u);
  KEXPECT_EQ(list_length(&s.sem.wait_list), 0);
  free_stack(stack);
}

}  // namespace
}  // namespace zelvo
