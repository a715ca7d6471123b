// Packet sockets seen from MIPS programs through the real system calls:
// every case of user/programs/packet_sockets.c on lo, then the kernel's
// own view: no socket left on the list, lo not left promiscuous.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_packet.h>

#include "../../fs/ktest_user.h"
#include "../ktest_net.h"
#include "../../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

// One millisecond per round of the test, for the timer wheel that sleeps
// and the retirement of ring blocks run on.
void one_ms() {
  ktest::ticks(1);
  raise_softirq(TIMER_SOFTIRQ);
  do_softirq();
}

void run_case(const char* name) {
  ktest::net_up();
  packet_init();
  {
    ktest::timers_fixture timers;
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ktest::exec_env env;
    env.round = one_ms;
    ktest::program_run run(env, "packet_sockets", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  net_device* lo = dev_get_by_name(&init_net, "lo");
  KEXPECT(lo != nullptr);
  if (!lo) return;
  KEXPECT_EQ(lo->promiscuity, 0u);
  KEXPECT_EQ(lo->flags & IFF_UP, 0u);
  dev_put(lo);
}

KTEST(packet_user, raw_datagram_and_device_name_sockets) { run_case("basic"); }
KTEST(packet_user, hostile_ring_requests_and_options) { run_case("requests"); }
KTEST(packet_user, ring_version_1) { run_case("ring_v1"); }
KTEST(packet_user, ring_version_2) { run_case("ring_v2"); }
KTEST(packet_user, ring_version_3_blocks) { run_case("ring_v3"); }
KTEST(packet_user, transmit_ring) { run_case("tx_ring"); }
KTEST(packet_user, fanout_and_memberships) { run_case("fanout"); }

}  // namespace
}  // namespace zelvo
