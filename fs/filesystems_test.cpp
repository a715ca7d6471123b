// The file-system type call as a program sees it: indexes and names map
// onto each other across the whole registry, and bad arguments get their
// errors.
#include <zelvo/ktest.h>

#include "ktest_user.h"

namespace zelvo {
namespace {

KTEST(filesystems, sysfs_from_a_program) {
  ktest::exec_env env;
  ktest::program_run run(env, "vfs_calls", "types");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
