// Turning a task into a CPU's idle task.
//
// The run queues and the idle class come with the scheduler; so far the
// task is only made runnable.
#include <zelvo/sched.h>
#include <zelvo/sched_idle.h>

namespace zelvo {

void init_idle(task_struct* idle, int) { __set_task_state(idle, TASK_RUNNING); }

}  // namespace zelvo
