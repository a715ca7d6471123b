// The signal a fault that cannot be served sends to the faulting task.
// Signals are not built yet: this declares the least form that the fault
// handler calls, until the signal code provides siginfo and force_sig_info.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

inline constexpr int SIGBUS = 10;
inline constexpr int SIGSEGV = 11;
// Fault codes: the class (3) in the upper half.
inline constexpr int SEGV_MAPERR = 0x30001;
inline constexpr int SEGV_ACCERR = 0x30002;
inline constexpr int BUS_ADRERR = 0x30002;

struct siginfo {
  int si_signo;
  int si_errno;
  int si_code;
  u32 si_addr;
};

int force_sig_info(int sig, siginfo* info, task_struct* t);

// What the least form keeps of the last signal it was asked to send.
struct forced_fault_signal {
  task_struct* task;
  siginfo info;
  u32 count;
};
extern forced_fault_signal last_forced_fault_signal;

}  // namespace zelvo
