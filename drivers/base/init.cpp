// The driver model's start-up step, called before the initcall levels. The
// device, bus and class sets, /sys/firmware, the platform bus and the CPU
// subsystem come with the device core; until then there is nothing to make.
#include <zelvo/device.h>

namespace zelvo {

int driver_init() { return 0; }

}  // namespace zelvo
