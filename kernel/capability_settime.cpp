// The right to set the clock. No user tasks and no credentials exist yet:
// everything that runs is the kernel itself, which holds every capability.
#include <zelvo/time.h>

namespace zelvo {

int cap_settime(const timespec*, const timezone*) { return 0; }

}  // namespace zelvo
