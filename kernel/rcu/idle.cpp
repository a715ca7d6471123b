// The idle loop's reports to RCU. Grace periods do not yet watch which CPUs
// are idle (no CPU reports quiescent states at all so far), so entering and
// leaving the idle state has nothing to record.
#include <zelvo/rcupdate.h>

namespace zelvo {

void rcu_idle_enter() {}
void rcu_idle_exit() {}

}  // namespace zelvo
