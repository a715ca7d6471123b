// The byte-sized dirty limits through a program: what it writes to
// /proc/sys/vm is what the writeback limits use.
#include <zelvo/ktest.h>
#include <zelvo/proc_fs.h>
#include <zelvo/writeback.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(vm_sysctl, dirty_byte_limits_are_one_board_word) {
  ktest::exec_env env;
  if (!get_fs_type("proc")) proc_root_init();
  ktest::programs_namespace ns(env);
  ktest::program_run run(env, "vm_dirty_bytes");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  // The program restored the ratios, which switch the byte limits off.
  KEXPECT_EQ(vm_dirty_bytes, 0ul);
  KEXPECT_EQ(dirty_background_bytes, 0ul);
  KEXPECT_EQ(vm_dirty_ratio, 20);
  KEXPECT_EQ(dirty_background_ratio, 10);
}

}  // namespace
}  // namespace zelvo
