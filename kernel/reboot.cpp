// Restarting the machine.
#include <zelvo/kmsg_dump.h>
#include <zelvo/reboot.h>

namespace zelvo {

// At once, with no notifiers and no device shut-down: only the log dumpers
// get their chance first.
void emergency_restart() {
  kmsg_dump(KMSG_DUMP_EMERG);
  machine_restart(nullptr);
}

}  // namespace zelvo
