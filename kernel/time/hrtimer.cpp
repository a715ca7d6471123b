// High-resolution timers.
#include <zelvo/hrtimer.h>

namespace zelvo {

// The clock bases come with the clock-event devices; nothing to prepare yet.
void hrtimers_init() {}

}  // namespace zelvo
