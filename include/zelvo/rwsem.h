// Read-write semaphores.
#pragma once

#include <zelvo/spinlock.h>

namespace zelvo {

struct rw_semaphore {
  rwlock lock;
};

void down_read(rw_semaphore* sem);
void up_read(rw_semaphore* sem);
void down_write(rw_semaphore* sem);
void up_write(rw_semaphore* sem);

}  // namespace zelvo
