// The FIB-lookup netlink protocol as a MIPS program uses it over lo.
#include <zelvo/ktest.h>

#include "../../fs/ktest_user.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

KTEST(fib_user, lookups_answer_with_the_match_and_drop_malformed_requests) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::exec_env env;
  ktest::program_run run(env, "fib_lookup");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "fib_lookup: ok\n");
  KEXPECT_EQ(run.status, 0);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
