// autofs through a MIPS daemon stand-in (user/programs/autofs_daemon.c):
// indirect instances of protocols 3 to 5, a direct instance and the
// /dev/autofs commands, each walked into by processes the daemon serves.
#include "../ktest_daemon.h"
#include "autofs_i.h"

#include <zelvo/miscdevice.h>

namespace zelvo {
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

// Exit removes the control device and the file-system type; a second
// start-up brings both back, and the daemon's commands work as before.
KTEST(autofs, exit_takes_back_start_up_which_then_runs_again) {
  ktest::daemon_fs_up(init_autofs4_fs);
  exit_autofs4_fs();
  fs_type* t = get_fs_type("autofs");
  KEXPECT(t == nullptr);
  if (t) put_filesystem(t);
  // The device's minor is free again: another device can take it.
  static const file_operations no_ops = {};
  miscdevice probe = {.minor = 235, .name = "autofs-probe", .fops = &no_ops};
  INIT_LIST_HEAD(&probe.list);
  KEXPECT_EQ(misc_register(&probe), 0);
  misc_deregister(&probe);
  exit_autofs4_fs();  // nothing left to take back
  run_mode("control");
}

}  // namespace
}  // namespace zelvo
