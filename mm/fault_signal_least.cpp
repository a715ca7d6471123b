// The least form of force_sig_info for the fault handler: signals (queues,
// delivery, handlers) are not built, so the signal is only recorded, with
// its task, code and address, for the tests and for whoever reads it; the
// task is not stopped. The signal code replaces this file.
#include "fault_signal_least.h"

namespace zelvo {

forced_fault_signal last_forced_fault_signal;

int force_sig_info(int sig, siginfo* info, task_struct* t) {
  last_forced_fault_signal.task = t;
  last_forced_fault_signal.info = *info;
  last_forced_fault_signal.info.si_signo = sig;
  last_forced_fault_signal.count++;
  return 0;
}

}  // namespace zelvo
