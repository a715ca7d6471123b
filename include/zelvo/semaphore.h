// Counting semaphores.
#pragma once

#include <zelvo/spinlock.h>

namespace zelvo {

struct semaphore {
  spinlock lock;
  u32 count;
};

inline void sema_init(semaphore* sem, u32 count) {
  spin_lock_init(&sem->lock);
  sem->count = count;
}

// Takes the semaphore, waiting until it is free.
void down(semaphore* sem);
// Returns 0 when it took the semaphore, 1 when it is busy.
int down_trylock(semaphore* sem);
void up(semaphore* sem);

}  // namespace zelvo
