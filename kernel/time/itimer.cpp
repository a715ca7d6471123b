// The real-time interval timer of a process (ITIMER_REAL).
#include <zelvo/signal.h>

namespace zelvo {

// Expiry of a process's real_timer: SIGALRM to the process. Re-arming for
// an interval happens when the signal is dequeued, not here.
hrtimer_restart it_real_fn(hrtimer* timer) {
  signal_struct* sig = container_of(timer, signal_struct, real_timer);
  kill_pid_info(SIGALRM, SEND_SIG_PRIV_ptr(), sig->leader_pid);
  return HRTIMER_NORESTART;
}

}  // namespace zelvo
