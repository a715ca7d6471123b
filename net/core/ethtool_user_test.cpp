// ethtool seen from a MIPS program through SIOCETHTOOL on lo: every check
// of user/programs/ethtool_cmds.c.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>

#include "../../fs/ktest_user.h"
#include "../ktest_net.h"

namespace zelvo {
namespace {

KTEST(ethtool_user, commands_on_lo) {
  ktest::net_up();
  u64 features = init_net.loopback_dev->features;
  ktest::exec_env env;
  ktest::program_run run(env, "ethtool_cmds");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "ethtool: ok\n");
  KEXPECT_EQ(run.status, 0);
  // lo is as the program found it.
  KEXPECT_EQ(init_net.loopback_dev->features, features);
  KEXPECT_EQ(init_net.loopback_dev->flags & IFF_UP, 0u);
}

}  // namespace
}  // namespace zelvo
