// Pending-signal tests.
//
// Signal delivery is not built yet. The signal-pending flag of the thread
// information is real (bit 1 of its flags), but only the running task's
// thread information can be found from its record so far; and there are no
// pending sets yet, so SIGKILL can never be pending.
#include <zelvo/sched_signal.h>
#include <asm/thread_info.h>

namespace zelvo {

namespace {
constexpr unsigned long TIF_SIGPENDING_MASK = 1ul << 1;
}  // namespace

int signal_pending(task_struct* task) {
  if (task != get_current()) return 0;
  return (__atomic_load_n(&current_thread_info()->flags, __ATOMIC_RELAXED) & TIF_SIGPENDING_MASK) != 0;
}

int fatal_signal_pending(task_struct*) { return 0; }

}  // namespace zelvo
