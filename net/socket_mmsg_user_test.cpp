// sendmmsg and recvmmsg seen from a MIPS program over UDP on lo: every case
// of user/programs/sock_mmsg.c, by the single calls and through socketcall.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>

#include "../fs/ktest_user.h"
#include "ipv4/ktest_inet.h"

namespace zelvo {
namespace {

KTEST(socket_user, several_messages_per_call) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  const char* const cases[] = {"batch", "cap", "waiting", "partial", "hostile"};
  const char* const modes[] = {"single", "socketcall"};
  for (const char* mode : modes) {
    for (const char* name : cases) {
      ktest::exec_env env;
      ktest::program_run run(env, "sock_mmsg", name, mode);
      char expected[64];
      snprintf(expected, sizeof expected, "%s: ok\n", name);
      KEXPECT(run.ended);
      KEXPECT_STREQ(run.output(), expected);
      KEXPECT_EQ(run.status, 0);
    }
  }
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
