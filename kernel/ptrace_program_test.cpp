// A MIPS tracer and its tracee through the system calls: the tracee's
// own SIGSTOP seen by wait4, and a break instruction poked into text the
// tracee had already run.
#include <zelvo/ktest.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(ptrace_program, self_stop_and_a_break_poked_into_run_text) {
  ktest::exec_env env;
  ktest::program_run run(env, "core_ptrace");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
