// The harness that runs whole MIPS programs: arguments reach main, the
// generic system-call entry returns results and negated errors, and the
// exit status comes back through wait4.
#include <zelvo/ktest.h>

#include "ktest_user.h"

namespace zelvo {
namespace {

KTEST(user_programs, arguments_output_and_exit_status) {
  ktest::exec_env env;
  ktest::program_run run(env, "args_echo", "one", "two");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "args_echo\none\ntwo\n");
  KEXPECT_EQ(run.status, 3 << 8);
}

}  // namespace
}  // namespace zelvo
