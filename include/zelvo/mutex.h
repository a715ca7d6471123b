// Mutexes: sleeping locks for process context. One holder at a time; only
// the holder releases it; waiters sleep and are woken oldest first.
//
// The count is the only word the uncontended paths touch: 1 free, 0 held
// with no waiter recorded, negative (-1) held with possible waiters, which
// sends the release to its slow path to wake the oldest one.
#pragma once

#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <asm/atomic.h>

namespace zelvo {

struct task_struct;

// A mutex defined as a plain object is free and ready: its waiter list,
// whose null links mean empty, is set up on first use. One embedded in a
// zero-filled record needs mutex_init (a zero count means held).
struct mutex {
  atomic_t count = {1};
  spinlock wait_lock = {};  // guards wait_list; interrupts stay as they are
  list_head wait_list = {};  // sleeping lockers, oldest first
  task_struct* owner = nullptr;  // the holder once it has recorded itself
};

// A sleeping locker's place in the list, on its own stack.
struct mutex_waiter {
  list_head list;
  task_struct* task;
};

// The name and class key are for lock debugging, which this build lacks.
void __mutex_init(mutex* lock, const char* name, void* key);
inline void mutex_init(mutex* lock) { __mutex_init(lock, nullptr, nullptr); }

inline bool mutex_is_locked(mutex* lock) { return atomic_read(&lock->count) != 1; }

// Takes the mutex, sleeping uninterruptibly as long as needed.
void mutex_lock(mutex* lock);
// 0 when taken; -EINTR, not holding it, when a signal is pending once it
// would have to sleep.
int mutex_lock_interruptible(mutex* lock);
// The same, but only SIGKILL ends the wait.
int mutex_lock_killable(mutex* lock);
// 1 when it took the mutex, 0 when it is held; never sleeps.
int mutex_trylock(mutex* lock);
// Releases the mutex; only its holder may.
void mutex_unlock(mutex* lock);
// The contended release: frees the mutex and wakes its oldest waiter.
void __mutex_unlock_slowpath(mutex* lock);

// Decrements cnt; when that takes it to 0, returns 1 with the mutex held,
// else 0 without it. The mutex is taken only for the last decrement.
int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock);

// Holds a mutex for the guard's scope.
class mutex_guard {
 public:
  explicit mutex_guard(mutex* lock) : lock_(lock) { mutex_lock(lock); }
  ~mutex_guard() { mutex_unlock(lock_); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;

 private:
  mutex* lock_;
};

}  // namespace zelvo
