// The timer wheel.
#include <zelvo/timer.h>

namespace zelvo {

// The wheel comes with the tick that drives it; nothing to prepare yet.
void init_timers() {}

}  // namespace zelvo
