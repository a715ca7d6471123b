// Hostile packets received on lo: each is dropped and counted where it
// should be, and none reaches a socket or upsets the receive path.
#include <zelvo/ktest.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/string.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

using ktest::frame;
using ktest::inject;
using ktest::ipv4_frame;
using ktest::reseal;

struct hostile_case {
  const char* name;
  frame f;
  ip_stat ip_counter;
};

KTEST(inet_rx, hostile_headers_are_counted_drops) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  hostile_case cases[] = {
      {"version 6", ipv4_frame(IPPROTO_UDP, 8), IPSTATS_MIB_INHDRERRORS},
      {"header length 4", ipv4_frame(IPPROTO_UDP, 8), IPSTATS_MIB_INHDRERRORS},
      {"header longer than the packet", ipv4_frame(IPPROTO_UDP, 8), IPSTATS_MIB_INHDRERRORS},
      {"bad checksum", ipv4_frame(IPPROTO_UDP, 8), IPSTATS_MIB_CSUMERRORS},
      {"total length beyond the frame", ipv4_frame(IPPROTO_UDP, 8), IPSTATS_MIB_INTRUNCATEDPKTS},
      {"total length below the header", ipv4_frame(IPPROTO_UDP, 8), IPSTATS_MIB_INHDRERRORS},
      {"runt", ipv4_frame(IPPROTO_UDP, 0), IPSTATS_MIB_INHDRERRORS},
      {"unknown protocol", ipv4_frame(200, 8), IPSTATS_MIB_INUNKNOWNPROTOS},
  };
  cases[0].f.ip()->ihl_version = 0x65;
  reseal(cases[0].f);
  cases[1].f.ip()->ihl_version = 0x44;
  reseal(cases[1].f);
  cases[2].f.ip()->ihl_version = 0x4F;
  cases[3].f.ip()->check ^= 0x1234;
  cases[4].f.ip()->tot_len = cpu_to_be16(200);
  reseal(cases[4].f);
  cases[5].f.ip()->tot_len = cpu_to_be16(12);
  reseal(cases[5].f);
  cases[6].f.len = ETH_HLEN + 10;
  for (hostile_case& c : cases) {
    u32 before = ip_statistics[c.ip_counter];
    u32 delivered = ip_statistics[IPSTATS_MIB_INDELIVERS];
    u32 unreachables = icmp_msg_out[ICMP_DEST_UNREACH];
    inject(c.f);
    KEXPECT_EQ(ip_statistics[c.ip_counter], before + 1);
    // Only the unknown protocol is answered, with a protocol unreachable
    // that lo delivers back to this host.
    bool answered = c.ip_counter == IPSTATS_MIB_INUNKNOWNPROTOS;
    KEXPECT_EQ(ip_statistics[IPSTATS_MIB_INDELIVERS], delivered + (answered ? 1 : 0));
    KEXPECT_EQ(icmp_msg_out[ICMP_DEST_UNREACH], unreachables + (answered ? 1 : 0));
    if (ip_statistics[c.ip_counter] != before + 1) printk("case: %s\n", c.name);
  }
  ktest::reset_lo();
}

KTEST(inet_rx, hostile_transport_headers_are_counted_drops) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  // UDP: a length beyond the packet, a length below the header, a bad checksum.
  struct {
    u16 len;
    u16 check;
    udp_stat counter;
  } udp_cases[] = {
      {cpu_to_be16(64), 0, UDP_MIB_INERRORS},
      {cpu_to_be16(4), 0, UDP_MIB_INERRORS},
      {cpu_to_be16(12), 0x1234, UDP_MIB_CSUMERRORS},
  };
  for (auto& c : udp_cases) {
    frame f = ipv4_frame(IPPROTO_UDP, 12);
    udphdr uh{cpu_to_be16(1000), cpu_to_be16(7), c.len, c.check};
    memcpy(f.payload(), &uh, sizeof uh);
    u32 before = udp_statistics[c.counter];
    inject(f);
    KEXPECT_EQ(udp_statistics[c.counter], before + 1);
  }
  // ICMP: a runt and a bad checksum are input errors and get no answer.
  u32 errors = icmp_statistics[ICMP_MIB_INERRORS], out = icmp_statistics[ICMP_MIB_OUTMSGS];
  frame runt = ipv4_frame(IPPROTO_ICMP, 4);
  inject(runt);
  frame bad = ipv4_frame(IPPROTO_ICMP, 8);
  bad.payload()[0] = ICMP_ECHO;
  bad.payload()[2] = 0x55;
  inject(bad);
  KEXPECT_EQ(icmp_statistics[ICMP_MIB_INERRORS], errors + 2);
  KEXPECT_EQ(icmp_statistics[ICMP_MIB_OUTMSGS], out);
  // An error quoting a packet too short to name its sender reaches nobody.
  frame quote = ipv4_frame(IPPROTO_ICMP, 8 + 12);
  icmphdr ih{};
  ih.type = ICMP_DEST_UNREACH;
  ih.code = ICMP_PORT_UNREACH;
  memcpy(quote.payload(), &ih, sizeof ih);
  quote.payload()[8] = 0x45;
  icmphdr* qh = reinterpret_cast<icmphdr*>(quote.payload());
  qh->checksum = csum_fold(csum_partial(quote.payload(), 20, 0));
  errors = icmp_statistics[ICMP_MIB_INERRORS];
  inject(quote);
  KEXPECT_EQ(icmp_statistics[ICMP_MIB_INERRORS], errors + 1);
  ktest::reset_lo();
}

// A packet from a martian source, or to one of lo's addresses from
// outside 127/8 on another device, is never delivered.
KTEST(inet_rx, martian_source_is_dropped) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  u32 delivered = ip_statistics[IPSTATS_MIB_INDELIVERS];
  const u32 sources[] = {htonl_c(0xE0000001), htonl_c(0xFFFFFFFF), htonl_c(0x00000005)};
  for (u32 src : sources) {
    frame f = ipv4_frame(200, 8);
    f.ip()->saddr = src;
    reseal(f);
    inject(f);
  }
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_INDELIVERS], delivered);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
