// The wall, monotonic and boot-time clocks.
#include <zelvo/timekeeping.h>

namespace zelvo {

// The clocks come with the clock sources they read; nothing to set yet.
void timekeeping_init() {}

}  // namespace zelvo
