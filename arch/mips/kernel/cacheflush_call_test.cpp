// cacheflush from a MIPS program: code written at run time, flushed and
// run, and the ranges the call refuses.
#include <zelvo/ktest.h>

#include "../../../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(cacheflush_call, written_code_runs_after_a_flush_and_bad_ranges_fault) {
  ktest::exec_env env;
  ktest::program_run run(env, "core_misc", "cacheflush");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
