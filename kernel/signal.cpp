// Signals. The pending sets come with the signal code; what exists so far
// is the one question the scheduler asks.
#include <zelvo/sched.h>

namespace zelvo {

// No task has pending sets yet, so signal 9 is pending for none.
bool fatal_signal_pending(const task_struct*) { return false; }

}  // namespace zelvo
