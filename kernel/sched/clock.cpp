// The scheduler's clock. It reads 0 until the clock sources are registered
// and the scheduler clock is started; messages logged before then carry the
// time stamp 0.
#include <zelvo/sched_clock.h>

namespace zelvo {

u64 local_clock() { return 0; }

}  // namespace zelvo
