// Loop devices from a MIPS program: binding a file, I/O checked against
// it, status records, the XOR transfer, exclusive opens, auto-clear,
// read-only binding, a shrinking backing file and /dev/loop-control.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/printk.h>

#include "../../block/ktest_blk.h"

namespace zelvo::ktest {
namespace {

KTEST(loop, a_program_binds_files_and_uses_the_device) {
  loop_devices_up();
  u64 mark = log_mark();
  exec_env env;
  program_run run(env, "loop_device");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "ok\n");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
}

}  // namespace
}  // namespace zelvo::ktest
