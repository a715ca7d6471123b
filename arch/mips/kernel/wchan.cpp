// The wait channel of a task, for /proc.
#include <asm/processor.h>
#include <zelvo/sched.h>

namespace zelvo {

// The kernel call chains of sleeping tasks are not unwound yet, so no
// wait channel is known: every task reads as having none.
unsigned long get_wchan(task_struct* task) {
  (void)task;
  return 0;
}

}  // namespace zelvo
