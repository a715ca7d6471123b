// The board's clocks.
#include <asm/time.h>

namespace zelvo {

// The clock source and clock-event layers the timers register with do not
// exist yet; the tick counter stands still until they do.
void time_init() {}

}  // namespace zelvo
