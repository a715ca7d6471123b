// Receive time stamps (as control messages and by ioctl) and drop counts
// seen from a MIPS program over UDP on lo: every case of
// user/programs/sock_tstamp.c.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>

#include "../fs/ktest_user.h"
#include "ipv4/ktest_inet.h"
#include "ipv4/ktest_tcp_user.h"

namespace zelvo {
namespace {

KTEST(socket_user, receive_stamps_and_drops) {
  ktest::inet_up();
  ktest::tcp_clock clock;  // the program sets the wall clock; it is put back
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  const char* const cases[] = {"stamps", "drops", "ioctl"};
  for (const char* name : cases) {
    ktest::exec_env env;
    ktest::program_run run(env, "sock_tstamp", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
