// The right to set the clock: the caller must hold CAP_SYS_TIME.
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/time.h>

namespace zelvo {

int cap_settime(const timespec*, const timezone*) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

}  // namespace zelvo
