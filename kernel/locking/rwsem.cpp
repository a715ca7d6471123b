// Read-write semaphores: the public operations over the spinlock-based
// implementation in the library.
#include <zelvo/rwsem.h>

// The two sleeping takers live in the scheduler's text, so that a sleeping
// task's wait channel names their caller rather than them.
#define __sched __attribute__((section("sched_text"), noinline))

namespace zelvo {

__sched void down_read(rw_semaphore* sem) { __down_read(sem); }
int down_read_trylock(rw_semaphore* sem) { return __down_read_trylock(sem); }
__sched void down_write(rw_semaphore* sem) { __down_write(sem); }
int down_write_trylock(rw_semaphore* sem) { return __down_write_trylock(sem); }
void up_read(rw_semaphore* sem) { __up_read(sem); }
void up_write(rw_semaphore* sem) { __up_write(sem); }
void downgrade_write(rw_semaphore* sem) { __downgrade_write(sem); }

}  // namespace zelvo
