// /proc/tty: the directories the terminal layer fills with its drivers'
// files. The files that list the disciplines and drivers come with the
// terminal layer.
#include "internal.h"

namespace zelvo {

void proc_tty_init() {
  if (!proc_mkdir("tty", nullptr)) return;
  proc_mkdir("tty/ldisc", nullptr);
  // Driver files may hold information a user should not see.
  proc_mkdir_mode("tty/driver", 0500, nullptr);
}

}  // namespace zelvo
