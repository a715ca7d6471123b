// Congestion waits. No block device registers a backing device yet, so no
// queue is ever congested: congestion_wait sleeps its whole time-out and
// wait_iff_congested only yields the processor.
#include <zelvo/backing_dev.h>
#include <zelvo/sched.h>

namespace zelvo {

long congestion_wait(int, long timeout) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return io_schedule_timeout(static_cast<s32>(timeout));
}

long wait_iff_congested(zone*, int, long) {
  cond_resched();
  return 0;
}

}  // namespace zelvo
