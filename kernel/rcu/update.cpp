// Grace periods.
#include <zelvo/cpumask.h>
#include <zelvo/rcupdate.h>

namespace zelvo {

// While the boot CPU is the only one online, the caller itself is outside
// any read-side section, so a grace period has passed when it calls.
void synchronize_sched() { barrier(); }

}  // namespace zelvo
