// Counting semaphores: up to count holders at once; waiters sleep oldest
// first, and each release hands the semaphore straight to the oldest one.
// Unlike a mutex, any task may release it, and up may be called from an
// interrupt handler.
#pragma once

#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

// A definition {{}, n} is ready with count n: the waiter list, whose null
// links mean empty, is set up on first use.
struct semaphore {
  spinlock lock;  // taken with interrupts disabled
  u32 count;  // how many more holders may enter now
  list_head wait_list = {};  // sleeping waiters, oldest first
};

// A sleeping waiter's place in the list, on its own stack.
struct semaphore_waiter {
  list_head list;
  task_struct* task;
  bool handed_over;  // set by up, which unlinked the record
};

inline void sema_init(semaphore* sem, u32 count) {
  spin_lock_init(&sem->lock);
  sem->count = count;
  INIT_LIST_HEAD(&sem->wait_list);
}

// Takes the semaphore, sleeping uninterruptibly as long as needed.
void down(semaphore* sem);
// 0 when taken; -EINTR when a signal is pending once it would sleep.
int down_interruptible(semaphore* sem);
// The same, but only SIGKILL ends the wait.
int down_killable(semaphore* sem);
// 0 when taken; -ETIME when it was not free within timeout jiffies (at once
// for a timeout of 0 or less).
int down_timeout(semaphore* sem, s32 timeout);
// 0 when it took the semaphore, 1 when it is not available; never sleeps.
int down_trylock(semaphore* sem);
// Releases one hold: to the oldest waiter if there is one.
void up(semaphore* sem);

}  // namespace zelvo
