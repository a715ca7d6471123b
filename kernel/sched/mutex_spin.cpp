// Spinning on a mutex's owner.
//
// The task record does not yet say whether a task is running on a CPU, so
// an owner is never known to be running: the locker stops spinning at once
// and goes to sleep, which is always correct, only slower.
#include <zelvo/sched_spin.h>

namespace zelvo {

bool mutex_spin_on_owner(mutex*, task_struct*) { return false; }

}  // namespace zelvo
