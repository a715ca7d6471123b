// The transmit taps from a MIPS program: packet sockets on lo see a frame
// leave as outgoing and come back as received; the sender sees only its
// frame coming back.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../ktest_net.h"
#include "../../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

KTEST(dev_tap, packet_sockets_see_outgoing_frames_once) {
  ktest::net_up();
  packet_init();
  ktest::timers_fixture timers;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  ktest::exec_env env;
  ktest::program_run run(env, "pkt_tap");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "pkt_tap: ok\n");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
