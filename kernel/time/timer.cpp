// The timer wheel.
#include <zelvo/sched.h>
#include <zelvo/timer.h>

namespace zelvo {

// The wheel comes with the tick that drives it; nothing to prepare yet.
void init_timers() {}

// Until the wheel exists no timer can wake the sleeper, so a bounded sleep
// ends at its first wake-up as if its time had run out; an unbounded one
// sleeps until woken.
s32 schedule_timeout(s32 timeout) {
  schedule();
  if (timeout == MAX_SCHEDULE_TIMEOUT) return timeout;
  __set_current_state(TASK_RUNNING);
  return 0;
}

}  // namespace zelvo
