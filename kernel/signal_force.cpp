// Least forms of the forced signals, until the signal engine exists. There
// are no pending sets to put a signal in, so nothing is delivered: each
// forced signal is reported on the console and remembered in
// last_forced_signal (which the trap handlers' tests read). They are weak,
// so the signal engine's definitions replace them without further change.
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal_force.h>

namespace zelvo {

forced_signal last_forced_signal;
void (*forced_signal_observer)(const forced_signal& signal);

namespace {

void record(int sig, s32 code, u32 addr, task_struct* task) {
  last_forced_signal = forced_signal{sig, code, addr, task, last_forced_signal.count + 1};
  printk(KERN_WARNING "signal %d (code %#x, address %08x) for %s[%d] not delivered: no signal engine\n", sig,
         static_cast<u32>(code), addr, task ? task->comm : "?", task ? task->pid : -1);
  if (forced_signal_observer) forced_signal_observer(last_forced_signal);
}

}  // namespace

[[gnu::weak]] void force_sig(int sig, task_struct* task) { record(sig, 0, 0, task); }

[[gnu::weak]] int force_sig_fault(int sig, s32 code, u32 addr, task_struct* task) {
  record(sig, code, addr, task);
  return 0;
}

}  // namespace zelvo
