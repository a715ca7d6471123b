// Sleeping and waking. There is no run queue yet: a task that gives up the
// CPU passes a check point, where the board may run the other CPU, and comes
// back; a sleeper therefore polls its wake-up condition, which stays correct
// because it always tests it again after schedule returns.
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

void schedule() { checkpoint(); }

int wake_up_process(task_struct* task) {
  smp_mb();
  long old = __atomic_exchange_n(&task->state, TASK_RUNNING, __ATOMIC_RELAXED);
  return old != TASK_RUNNING;
}

// Without run queues there is no running task's time slice to charge.
void scheduler_tick() {}

// The run queues come with the scheduling classes; until then there is
// nothing to prepare.
void sched_init() {}

}  // namespace zelvo
