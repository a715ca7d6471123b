// Idle tasks of the other CPUs.
//
// Task creation is not built yet, so no idle task can be made: the caller
// gets an error and leaves that CPU down.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/sched_idle.h>

namespace zelvo {

task_struct* fork_idle(int) { return static_cast<task_struct*>(ERR_PTR(-ENOSYS)); }

}  // namespace zelvo
