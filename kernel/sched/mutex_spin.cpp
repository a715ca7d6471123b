// Owner spinning for mutexes: a locker whose mutex is held by a task that
// runs on the other CPU waits for it briefly instead of sleeping, since the
// holder is likely to let go soon.
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

namespace {

bool owner_running(mutex* lock, task_struct* owner) {
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != owner) return false;
  // A task that holds the mutex itself would wait for itself for ever.
  if (owner == get_current()) return false;
  // The owner's record stays valid while it is the owner: it cannot exit
  // holding the mutex, and the check above is repeated before each use.
  return __atomic_load_n(&owner->on_cpu, __ATOMIC_RELAXED) != 0;
}

}  // namespace

bool mutex_spin_on_owner(mutex* lock, task_struct* owner) {
  while (owner_running(lock, owner)) {
    if (need_resched()) break;
    checkpoint();
  }
  return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == nullptr;
}

}  // namespace zelvo
