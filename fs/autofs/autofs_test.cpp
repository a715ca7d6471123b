// autofs through a MIPS daemon stand-in (user/programs/autofs_daemon.c):
// indirect instances of protocols 3 to 5, a direct instance and the
// /dev/autofs commands, each walked into by processes the daemon serves.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/miscdevice.h>

#include "../../block/ktest_blk.h"
#include "../ktest_user.h"
#include "autofs_i.h"

namespace zelvo {

int init_autofs4_fs();

namespace {

void run_mode(const char* mode) {
  ktest::block_devices_up();
  misc_init();
  KASSERT_EQ(init_autofs4_fs(), 0);
  u64 mark = ktest::log_mark();
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  ktest::program_run run(env, "autofs_daemon", mode);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "ok\n");
  if (run.status) KEXPECT_STREQ(ktest::log_since(mark), "");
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
