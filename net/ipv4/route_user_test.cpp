// What the route layer's per-host state shows to MIPS programs over lo.
#include <zelvo/ktest.h>

#include "../../fs/ktest_user.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

// Identifications come from each destination's peer record: datagrams
// sent alternately to two local addresses number up by one per address.
KTEST(route_user, identifications_count_per_destination) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::exec_env env;
  ktest::program_run run(env, "route_ident");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "route_ident: ok\n");
  KEXPECT_EQ(run.status, 0);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
