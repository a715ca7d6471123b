// Copy-on-write seen from MIPS programs: a child writing into pages it
// shares with its parent, one page of each cache colour.
#include <zelvo/ktest.h>

#include "../../../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(kmap_coherent_program, copy_on_write_keeps_pages_of_every_colour) {
  ktest::exec_env env;
  ktest::program_run run(env, "kmap_cow");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
