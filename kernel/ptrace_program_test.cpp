// A MIPS tracer and its tracee through the system calls: the tracee's
// own SIGSTOP seen by wait4, a break instruction poked into text the
// tracee had already run, and the fork and exit events.
#include <zelvo/ktest.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(ptrace_program, self_stop_break_in_run_text_and_fork_and_exit_events) {
  ktest::exec_env env;
  ktest::program_run run(env, "core_ptrace");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
