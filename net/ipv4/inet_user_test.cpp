// IPv4 datagram sockets seen from MIPS programs through the real system
// calls, over lo: every case of user/programs/inet_dgram.c.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_tcp_user.h"
#include <zelvo/net/af_packet.h>
#include <zelvo/net/ip_stats.h>

#include "../ktest_netdev.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

void run_case(const char* name) {
  ktest::exec_env env;
  ktest::programs_namespace ns(env);  // for the cases that make files
  ktest::program_run run(env, "inet_dgram", name);
  char expected[64];
  snprintf(expected, sizeof expected, "%s: ok\n", name);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), expected);
  KEXPECT_EQ(run.status, 0);
}

KTEST(inet_user, datagram_cases_over_lo) {
  ktest::inet_up();
  packet_init();  // the option cases capture lo's packets
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  const char* const cases[] = {"udp_echo", "udp_cork", "udp_unreach", "udp_recverr", "raw_icmp", "raw_filter", "router_alert", "ip_transparent", "ping_denied", "hostile", "ip_options", "options_out", "options_received", "cmsg_send", "udp_sendpage", "ip_interface_options", "udp_pktinfo"};
  for (const char* name : cases) run_case(name);
  // Once the group range admits group 0, root may open ping sockets.
  u32 saved[2] = {sysctl_ping_group_range[0], sysctl_ping_group_range[1]};
  sysctl_ping_group_range[0] = sysctl_ping_group_range[1] = 0;
  run_case("ping_echo");
  sysctl_ping_group_range[0] = saved[0];
  sysctl_ping_group_range[1] = saved[1];
  ktest::reset_lo();
}

// A sock's unicast interface names the device its sends leave by: on a
// device that is down a send to 127.0.0.1 finds no route.
KTEST(inet_user, unicast_interface_picks_the_device) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  net_device* dev = ktest::add_test_nic(9);
  KASSERT(dev);
  ktest::exec_env env;
  ktest::program_run run(env, "inet_dgram", "unicast_if_down", dev->name);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "unicast_if_down: ok\n");
  KEXPECT_EQ(run.status, 0);
  ktest::remove_test_nic(dev);
  ktest::reset_lo();
}

// With lo's MTU at 1500, large datagrams leave as fragments and are joined
// again before the receiver sees them.
KTEST(inet_user, fragmented_udp_echo) {
  ktest::inet_up();
  packet_init();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  ktest::set_lo_ufo(false);  // IP's own fragments, not one offloaded datagram
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  u32 fragments = ip_statistics[IPSTATS_MIB_FRAGCREATES], joined = ip_statistics[IPSTATS_MIB_REASMOKS];
  run_case("udp_echo");
  KEXPECT(ip_statistics[IPSTATS_MIB_FRAGCREATES] > fragments + 90);
  KEXPECT(ip_statistics[IPSTATS_MIB_REASMOKS] == joined + 4);
  run_case("options_fragments");
  run_case("udp_cork_frags");
  run_case("udp_sendpage");
  ktest::reset_lo();
  ktest::set_lo_mtu(65536);
}

// With lo's UDP fragmentation offload on (as it boots), a datagram above
// the MTU of 1500 goes through lo as one packet: the programs get their
// echoes and page datagrams (one of them corked from plain sends and
// pages) intact, and IP makes and joins no fragments.
KTEST(inet_user, offloaded_udp_over_lo) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  KEXPECT(ktest::loopback()->features & NETIF_F_UFO);
  u32 fragments = ip_statistics[IPSTATS_MIB_FRAGCREATES], joined = ip_statistics[IPSTATS_MIB_REASMOKS];
  run_case("udp_echo");
  run_case("udp_sendpage");
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_FRAGCREATES], fragments);
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_REASMOKS], joined);
  ktest::reset_lo();
  ktest::set_lo_mtu(65536);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

void run_addr_case(const char* name) {
  ktest::exec_env env;
  ktest::program_run run(env, "inet_addr", name);
  char expected[64];
  snprintf(expected, sizeof expected, "%s: ok\n", name);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), expected);
  KEXPECT_EQ(run.status, 0);
}

// Every line of /proc/net/route is 127 characters and a newline.
bool lines_padded(const char* text) {
  while (*text) {
    const char* nl = strchr(text, '\n');
    if (!nl || nl - text != 127) return false;
    text = nl + 1;
  }
  return true;
}

KTEST(inet_user, addresses_and_routes_read_back) {
  ktest::inet_up();
  constexpr size_t text_size = 4096;
  auto* text = static_cast<char*>(kmalloc(text_size, GFP_KERNEL));
  KEXPECT(ktest::proc_net_text("route", text, text_size) > 0);
  KEXPECT(lines_padded(text));
  KEXPECT_EQ(strchr(text, '\n') - text + 1, 128);  // the header alone

  run_addr_case("setup");
  KEXPECT(ktest::proc_net_text("route", text, text_size) > 0);
  KEXPECT(lines_padded(text));
  const char* line = strchr(text, '\n') + 1;
  KEXPECT(!strncmp(line, "lo\t0007A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0 ", 45));
  // Only the main table is listed: no line for the local 127.0.0.1.
  KEXPECT(!strstr(text, "0100007F"));
  run_addr_case("teardown");
  run_addr_case("netlink");
  run_addr_case("hostile");
  kfree(text);
  ktest::reset_lo();
}

// Addresses with lifetimes age as the board's clock runs: the deprecation
// and the deletion reach a program watching the address group in time, and
// a forever address stays.
KTEST(inet_user, address_lifetimes_run_out) {
  ktest::inet_up();
  ktest::tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::exec_env env;
  env.round = ktest::one_ms;  // the program's clock and the timers move together
  ktest::program_run run(env, "inet_addr", "lifetimes");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "lifetimes: ok\n");
  KEXPECT_EQ(run.status, 0);
  ktest::reset_lo();
}

// The per-device settings over routing netlink: queried for a device, "all"
// and "default", and the errors of malformed queries.
KTEST(inet_user, netconf_query_and_reports) {
  ktest::inet_up();
  run_addr_case("netconf");
}

}  // namespace
}  // namespace zelvo
