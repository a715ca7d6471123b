// Signals the kernel forces on a task for a fault of its own making (traps,
// bad memory accesses), queued by the signal engine. Each one is also
// recorded in last_forced_signal, which the trap handlers' tests read, and
// a test that runs raw user code without a process around it may take the
// signal instead through forced_signal_observer.
#pragma once

#include <zelvo/signal_types.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

// Fault codes of the o32 ABI: the fault class (3) in the upper half.
inline constexpr s32 FPE_INTDIV = 0x30001;
inline constexpr s32 FPE_INTOVF = 0x30002;
inline constexpr s32 FPE_FLTDIV = 0x30003;
inline constexpr s32 FPE_FLTOVF = 0x30004;
inline constexpr s32 FPE_FLTUND = 0x30005;
inline constexpr s32 FPE_FLTRES = 0x30006;
inline constexpr s32 FPE_FLTINV = 0x30007;
inline constexpr s32 FPE_UNKNOWN = 0x30000;
inline constexpr s32 SEGV_MAPERR = 0x30001;
inline constexpr s32 SEGV_ACCERR = 0x30002;
inline constexpr s32 BUS_ADRERR = 0x30002;

// Forces sig on task as a kernel-generated signal.
void force_sig(int sig, task_struct* task);
// The same with the information of a fault: code and fault address
// (errno 0), as force_sig_info with such a record.
int force_sig_fault(int sig, s32 code, u32 addr, task_struct* task);

// The last signal forced.
struct forced_signal {
  int sig;
  s32 code;  // 0 for force_sig
  u32 addr;
  task_struct* task;
  u32 count;  // signals forced since boot
};
extern forced_signal last_forced_signal;
// Called with each recorded signal when set, in place of queueing it: the
// tests that run bare user code end it there.
extern void (*forced_signal_observer)(const forced_signal& signal);

}  // namespace zelvo
