// Sockets and netlink seen from MIPS programs through the real system-call
// path: every case of user/programs/nl_route.c, once with the single socket
// calls and once through socketcall.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_unix.h>

#include "../fs/ktest_user.h"
#include "ktest_net.h"
#include "ktest_netdev.h"

namespace zelvo {
namespace {

const char* const modes[] = {"single", "socketcall"};

void check(const ktest::program_run& run, const char* name) {
  char expected[64];
  snprintf(expected, sizeof expected, "%s: ok\n", name);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), expected);
  KEXPECT_EQ(run.status, 0);
}

void run_case(const char* name, const char* mode) {
  ktest::exec_env env;
  ktest::program_run run(env, "nl_route", name, mode);
  check(run, name);
}

void run_dump(const char* mode, const char* links) {
  ktest::exec_env env;
  ktest::program_run run(env, "nl_route", "link_dump", mode, links);
  check(run, "link_dump");
}

KTEST(net_user, every_case_by_both_call_paths) {
  ktest::net_up();
  af_unix_init();  // the hostile case filters datagrams of a socket pair
  const char* const cases[] = {"link_get", "link_change", "acks", "addr_dump", "genl_ctrl", "options",
                               "filters", "readiness", "ioctls", "hostile", "truncation", "vf_items"};
  for (const char* mode : modes) {
    for (const char* name : cases) run_case(name, mode);
    // lo was left as boot made it: down, MTU 65536.
    net_device* lo = dev_get_by_name(&init_net, "lo");
    KEXPECT(lo != nullptr);
    if (lo) {
      KEXPECT_EQ(lo->mtu, 65536u);
      KEXPECT_EQ(lo->flags & IFF_UP, 0u);
      dev_put(lo);
    }
  }
}

// Enough links that the dump takes several rounds through a small buffer.
KTEST(net_user, link_dump_in_rounds) {
  ktest::net_up();
  net_device* nics[12];
  for (u8 i = 0; i < 12; ++i) nics[i] = ktest::add_test_nic(static_cast<u8>(i + 1));
  for (const char* mode : modes) run_dump(mode, "13");
  for (net_device* dev : nics)
    if (dev) ktest::remove_test_nic(dev);
  run_dump("single", "1");
}

}  // namespace
}  // namespace zelvo
