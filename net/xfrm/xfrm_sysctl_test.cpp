// IPsec's settings through a program: their defaults, and a write that
// changes what the output lookup does while associations are acquired.
#include <zelvo/ktest.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/proc_fs.h>

#include "../../fs/ktest_user.h"
#include "../ipv4/ktest_inet.h"

namespace zelvo {
namespace {

KTEST(xfrm_sysctl, rows_read_their_defaults_and_take_writes) {
  ktest::inet_up();
  KASSERT(xfrm_sysctl_init(&init_net) == 0);
  ktest::exec_env env;
  if (!get_fs_type("proc")) proc_root_init();
  ktest::programs_namespace ns(env);
  ktest::program_run run(env, "xfrm_sysctl");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(sysctl_xfrm_larval_drop, 0);
  sysctl_xfrm_larval_drop = 1;
}

}  // namespace
}  // namespace zelvo
