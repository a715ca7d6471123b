// The thread-id words of clone, seen from a MIPS program: the parent's
// and the child's stores, and the child's word cleared at its exit.
#include <zelvo/ktest.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(fork_tids, clone_stores_and_clears_the_thread_id_words) {
  ktest::exec_env env;
  ktest::program_run run(env, "core_misc", "tids");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
