// The page lock: a task that finds it held sleeps until the holder
// unlocks, then holds it.
#include <zelvo/pagemap.h>

#include "../kernel/sched/sched_test_util.h"

namespace zelvo {
namespace {

using namespace sched_test;

struct locker_state {
  page* pg;
  bool holds;
};

int lock_then_release(void* arg) {
  auto* s = static_cast<locker_state*>(arg);
  lock_page(s->pg);
  s->holds = true;
  unlock_page(s->pg);
  exit_current();
}

KTEST(page_lock, a_waiter_sleeps_until_unlock) {
  setup();
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  KEXPECT(trylock_page(pg));
  KEXPECT(!trylock_page(pg));
  test_thread t;
  locker_state s{pg, false};
  task_struct* p = spawn(&t, lock_then_release, &s);
  wake_up_new_task(p);
  schedule();
  KEXPECT(!s.holds);
  KEXPECT_EQ(p->state, TASK_UNINTERRUPTIBLE);
  unlock_page(pg);
  KEXPECT(run_until([&] { return s.holds; }));
  KEXPECT(run_until([&] { return !PageLocked(pg); }));
  release(&t);
  __free_page(pg);
}

}  // namespace
}  // namespace zelvo
