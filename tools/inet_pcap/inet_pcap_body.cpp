// Kernel side of the lo capture: a tap on lo records every frame received
// there as a pcap record (link type 1, Ethernet) while MIPS programs echo
// UDP datagrams (also fragmented, with lo's MTU at 1500), meet a closed
// port, send raw ICMP echoes and ping, and send datagrams and fragments
// with IP options.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../../net/ipv4/ktest_inet.h"
#include "../pcap/lo_capture.h"

namespace zelvo {

namespace {

using ktest::lo_frames;
using ktest::lo_tap;

void run(const char* name) {
  ktest::exec_env env;
  ktest::program_run prog(env, "inet_dgram", name);
  KEXPECT(prog.ended);
  KEXPECT_EQ(prog.status, 0);
}

}  // namespace

KTEST(inet_pcap, lo_traffic) {
  ktest::inet_up();
  ktest::pcap_write_header();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  lo_tap.dev = ktest::loopback();
  dev_add_pack(&lo_tap);
  sysctl_ping_group_range[0] = sysctl_ping_group_range[1] = 0;
  packet_init();  // the option cases capture lo's packets themselves
  const char* const cases[] = {"udp_cork", "udp_unreach", "raw_icmp", "ping_echo", "options_out"};
  for (const char* name : cases) run(name);
  ktest::reset_lo();
  rtnl_lock();
  dev_set_mtu(ktest::loopback(), 1500);
  rtnl_unlock();
  ktest::set_lo_ufo(false);  // IP's own fragments, not one offloaded datagram
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  run("udp_echo");
  run("options_fragments");
  dev_remove_pack(&lo_tap);
  sysctl_ping_group_range[0] = 1;
  sysctl_ping_group_range[1] = 0;
  ktest::reset_lo();
  KEXPECT(lo_frames > 100);
}

}  // namespace zelvo
