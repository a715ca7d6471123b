// clone and unshare seen from a MIPS program: the parent's and the child's
// thread-id stores, the child's word cleared at its exit, and a shared
// descriptor table unshared.
#include <zelvo/ktest.h>
#include <zelvo/pipe.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(fork_clone, thread_id_words_and_unsharing) {
  ktest::exec_env env;
  init_pipe_fs();  // as start-up registers it; a second registration fails harmlessly
  ktest::program_run run(env, "core_misc", "clone");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
