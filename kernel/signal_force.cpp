// The record of forced signals that the trap handlers' tests read, and the
// observer through which a test that runs bare user code (no process, no
// signal frames) takes the signal in place of the task.
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_force.h>

namespace zelvo {

forced_signal last_forced_signal;
void (*forced_signal_observer)(const forced_signal& signal);

bool record_forced_signal(int sig, s32 code, u32 addr, task_struct* task) {
  last_forced_signal = forced_signal{sig, code, addr, task, last_forced_signal.count + 1};
  if (!forced_signal_observer) return false;
  forced_signal_observer(last_forced_signal);
  return true;
}

}  // namespace zelvo
