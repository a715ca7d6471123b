// autofs through a MIPS daemon stand-in (user/programs/autofs_daemon.c):
// indirect instances of protocols 3 to 5, a direct instance and the
// /dev/autofs commands, each walked into by processes the daemon serves.
#include "../ktest_daemon.h"
#include "autofs_i.h"

namespace zelvo {

int init_autofs4_fs();

namespace {

void run_mode(const char* mode) {
  ktest::daemon_fs_up(init_autofs4_fs);
  ktest::run_daemon_program("autofs_daemon", mode);
}

KTEST(autofs, indirect_mounts_on_demand_expire_and_go_catatonic) {
  run_mode("indirect5");
  run_mode("indirect4");
  run_mode("indirect3");
}

KTEST(autofs, direct_instance_mounts_over_its_root) { run_mode("direct5"); }

KTEST(autofs, control_device_commands) { run_mode("control"); }

}  // namespace
}  // namespace zelvo
