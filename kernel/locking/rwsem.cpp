// Read-write semaphores. Until the scheduler can put a task to sleep, a
// waiting task spins through check points so that the holder can go on.
#include <zelvo/rwsem.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

void down_read(rw_semaphore* sem) {
  while (!_raw_read_trylock(&sem->lock)) checkpoint();
}

void up_read(rw_semaphore* sem) { read_unlock(&sem->lock); }

void down_write(rw_semaphore* sem) {
  while (!_raw_write_trylock(&sem->lock)) checkpoint();
}

void up_write(rw_semaphore* sem) { write_unlock(&sem->lock); }

}  // namespace zelvo
