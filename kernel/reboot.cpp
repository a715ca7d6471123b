// Restarting the machine.
#include <zelvo/reboot.h>

namespace zelvo {

void emergency_restart() { machine_restart(nullptr); }

}  // namespace zelvo
