// Mutexes. The fast paths are one atomic operation on the count; a
// contended locker spins while the holder runs on the other CPU, then
// queues itself and sleeps until the release wakes it.
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

namespace {

// The waiter list, set up on first use (see mutex); under wait_lock.
list_head* wait_queue(mutex* lock) {
  if (!lock->wait_list.next) INIT_LIST_HEAD(&lock->wait_list);
  return &lock->wait_list;
}

task_struct* read_owner(mutex* lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED); }
void set_owner(mutex* lock, task_struct* task) { __atomic_store_n(&lock->owner, task, __ATOMIC_RELAXED); }

// Owner spinning: while the holder runs on the other CPU it will soon let
// go, so waiting for that is cheaper than sleeping. True when the mutex was
// taken, false when the locker should queue and sleep.
bool optimistic_spin(mutex* lock, task_struct* task) {
  for (;;) {
    task_struct* owner = read_owner(lock);
    if (owner && !mutex_spin_on_owner(lock, owner)) return false;
    if (atomic_cmpxchg(&lock->count, 1, 0) == 1) {
      set_owner(lock, task);
      return true;
    }
    // No owner recorded: the holder has just taken or is just releasing
    // the mutex, so keep watching, unless this task should not spin.
    if (!owner && (need_resched() || rt_task(task))) return false;
    checkpoint();
  }
}

// Taken with wait_lock held; leaves it held.
void acquired_by_waiter(mutex* lock, mutex_waiter* waiter, task_struct* task) {
  list_del(&waiter->list);
  set_owner(lock, task);
  // With nobody left waiting the next release can stay on the fast path.
  if (list_empty(&lock->wait_list)) atomic_set(&lock->count, 0);
}

// The three sleeping lockers differ only in the state they sleep in, which
// also says which signals end the wait.
int lock_slowpath(mutex* lock, long state) {
  task_struct* task = get_current();
  if (optimistic_spin(lock, task)) return 0;

  spin_lock(&lock->wait_lock);
  mutex_waiter waiter;
  waiter.task = task;
  list_add_tail(&waiter.list, wait_queue(lock));
  // Each exchange leaves -1, so the release that frees the mutex for us
  // takes its slow path and wakes the oldest waiter.
  while (atomic_xchg(&lock->count, -1) != 1) {
    if (signal_pending_state(state, task)) {
      list_del(&waiter.list);
      spin_unlock(&lock->wait_lock);
      __set_task_state(task, TASK_RUNNING);
      return -EINTR;
    }
    // Set under wait_lock, which the waking release must take: the wake-up
    // cannot slip in between the test above and the sleep.
    __set_task_state(task, state);
    spin_unlock(&lock->wait_lock);
    // The kernel is not preemptive, so this is where the CPU changes hands.
    schedule();
    spin_lock(&lock->wait_lock);
  }
  acquired_by_waiter(lock, &waiter, task);
  spin_unlock(&lock->wait_lock);
  __set_task_state(task, TASK_RUNNING);
  return 0;
}

// The locking fast path: 0 or more after the decrement means it was free.
int lock_common(mutex* lock, long state) {
  if (atomic_dec_return(&lock->count) < 0) {
    int ret = lock_slowpath(lock, state);
    if (ret) return ret;
  }
  set_owner(lock, get_current());
  return 0;
}

}  // namespace

void __mutex_init(mutex* lock, const char*, void*) {
  atomic_set(&lock->count, 1);
  spin_lock_init(&lock->wait_lock);
  INIT_LIST_HEAD(&lock->wait_list);
  lock->owner = nullptr;
}

void mutex_lock(mutex* lock) { lock_common(lock, TASK_UNINTERRUPTIBLE); }

int mutex_lock_interruptible(mutex* lock) { return lock_common(lock, TASK_INTERRUPTIBLE); }

int mutex_lock_killable(mutex* lock) { return lock_common(lock, TASK_KILLABLE); }

int mutex_trylock(mutex* lock) {
  if (atomic_cmpxchg(&lock->count, 1, 0) != 1) return 0;
  set_owner(lock, get_current());
  return 1;
}

void mutex_unlock(mutex* lock) {
  set_owner(lock, nullptr);
  if (atomic_add_return(1, &lock->count) <= 0) __mutex_unlock_slowpath(lock);
}

void __mutex_unlock_slowpath(mutex* lock) {
  spin_lock(&lock->wait_lock);
  // Free before any waiter runs. The woken waiter stays queued, at the
  // head, until it has taken the mutex itself; a task arriving meanwhile
  // may take it first, and the waiter then sleeps again.
  atomic_set(&lock->count, 1);
  if (!list_empty(wait_queue(lock))) {
    mutex_waiter* first = list_entry(lock->wait_list.next, mutex_waiter, list);
    wake_up_process(first->task);
  }
  spin_unlock(&lock->wait_lock);
}

int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock) {
  // Not the last reference: drop it without the mutex.
  for (int old = atomic_read(cnt); old != 1;) {
    int seen = atomic_cmpxchg(cnt, old, old - 1);
    if (seen == old) return 0;
    old = seen;
  }
  mutex_lock(lock);
  if (atomic_dec_return(cnt) == 0) return 1;
  mutex_unlock(lock);
  return 0;
}

}  // namespace zelvo
