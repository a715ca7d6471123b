// Counting semaphores. Until the scheduler can put a task to sleep, a task
// that must wait spins through check points, so that the holder can run on
// the other CPU and release it.
#include <zelvo/seam_checkpoint.h>
#include <zelvo/semaphore.h>

namespace zelvo {

int down_trylock(semaphore* sem) {
  spin_irqsave_guard guard(&sem->lock);
  if (!sem->count) return 1;
  sem->count--;
  return 0;
}

void down(semaphore* sem) {
  while (down_trylock(sem)) checkpoint();
}

void up(semaphore* sem) {
  spin_irqsave_guard guard(&sem->lock);
  sem->count++;
}

}  // namespace zelvo
