// The periodic tick.
#include <zelvo/tick.h>

namespace zelvo {

// The tick registers with the clock-event devices when they exist; nothing
// to prepare before them.
void tick_init() {}

}  // namespace zelvo
