// The ICMP rate limit: a burst of datagrams to a closed port from one peer
// gets the bucket's burst of port-unreachable errors, then one per
// "icmp_ratelimit" ticks; types outside "icmp_ratemask", path-MTU signals
// and messages over lo are never limited.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inetpeer.h>
#include <zelvo/net/route.h>
#include <zelvo/net/udp.h>
#include <zelvo/string.h>

#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

constexpr u8 NIC = 88;
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0x88, 2};
constexpr u16 CLOSED_PORT = 7;  // nothing listens there in kernel tests
constexpr int BURST = 10;
constexpr int RESTED_BURST = 6;  // what a rested bucket lets through at once

u32 peer_addr() { return ktest::nic_addr(NIC, 2); }

// A datagram from the peer to a port nobody has bound.
ktest::frame closed_port_datagram() {
  ktest::frame f = ktest::ipv4_frame(IPPROTO_UDP, sizeof(udphdr) + 4);
  f.ip()->saddr = peer_addr();
  f.ip()->daddr = ktest::nic_addr(NIC);
  ktest::reseal(f);
  udphdr uh{cpu_to_be16(5000), cpu_to_be16(CLOSED_PORT), cpu_to_be16(sizeof(udphdr) + 4), 0};
  memcpy(f.payload(), &uh, sizeof uh);
  return f;
}

// An echo request from the peer.
ktest::frame echo_request(u16 seq) {
  ktest::frame f = ktest::ipv4_frame(IPPROTO_ICMP, sizeof(icmphdr));
  f.ip()->saddr = peer_addr();
  f.ip()->daddr = ktest::nic_addr(NIC);
  ktest::reseal(f);
  icmphdr ih{};
  ih.type = ICMP_ECHO;
  ih.un.echo.id = cpu_to_be16(0x88);
  ih.un.echo.sequence = cpu_to_be16(seq);
  ih.checksum = csum_fold(csum_partial(&ih, sizeof ih, 0));
  memcpy(f.payload(), &ih, sizeof ih);
  return f;
}

// Counts and frees the ICMP messages of the type the device sent to the peer.
int take_sent(net_device* dev, u8 type) {
  int n = 0;
  while (sk_buff* out = skb_dequeue(&ktest::nic_of(dev)->sent)) {
    const auto* iph = reinterpret_cast<const iphdr*>(out->data + ETH_HLEN);
    const u8* ih = out->data + ETH_HLEN + iph->ihl() * 4;
    if (iph->protocol == IPPROTO_ICMP && iph->daddr == peer_addr() && ih[0] == type) ++n;
    kfree_skb(out);
  }
  return n;
}

// The peer's bucket as after a long silence: a full burst is due.
inet_peer* rested_peer() {
  inet_peer* p = inet_getpeer_v4(net_ipv4_peers(&init_net), peer_addr(), 1);
  p->rate_tokens = 0;
  p->rate_last = jiffies - 60 * HZ;
  return p;
}

int unreachables_for_burst(net_device* dev) {
  for (int i = 0; i < BURST; ++i) {
    ktest::frame f = closed_port_datagram();
    ktest::inject_on(dev, f);
  }
  return take_sent(dev, ICMP_DEST_UNREACH);
}

KTEST(icmp_ratelimit, a_burst_to_a_closed_port_gets_the_bucket_then_one_per_limit) {
  net_device* dev = ktest::add_inet_nic(NIC);
  ktest::set_neighbour(dev, peer_addr(), PEER_MAC);
  take_sent(dev, 0);
  KEXPECT_EQ(sysctl_icmp_ratelimit, 1000);
  KEXPECT_EQ(sysctl_icmp_ratemask, 0x1818);
  inet_peer* p = rested_peer();
  u32 out_errors = icmp_statistics[ICMP_MIB_OUTERRORS];
  KEXPECT_EQ(unreachables_for_burst(dev), RESTED_BURST);
  // Errors sent or held back by the limit are not output errors.
  KEXPECT_EQ(icmp_statistics[ICMP_MIB_OUTERRORS], out_errors);

  // Echo replies are outside the mask: an empty bucket does not stop them.
  for (int i = 0; i < BURST; ++i) {
    ktest::frame f = echo_request(static_cast<u16>(i));
    ktest::inject_on(dev, f);
  }
  KEXPECT_EQ(take_sent(dev, ICMP_ECHOREPLY), BURST);

  // One limit's worth of ticks later, exactly one more error goes out.
  p->rate_last -= static_cast<u32>(sysctl_icmp_ratelimit);
  KEXPECT_EQ(unreachables_for_burst(dev), 1);

  // Port unreachable taken out of the mask is not limited at all.
  int saved = sysctl_icmp_ratemask;
  sysctl_icmp_ratemask = saved & ~(1 << ICMP_DEST_UNREACH);
  KEXPECT_EQ(unreachables_for_burst(dev), BURST);
  sysctl_icmp_ratemask = saved;
  KEXPECT_EQ(unreachables_for_burst(dev), 0);
  inet_putpeer(p);
  ktest::drop_inet_nic(dev);
}

KTEST(icmp_ratelimit, only_masked_types_off_lo_draw_from_the_bucket) {
  net_device* dev = ktest::add_inet_nic(NIC);
  KASSERT_EQ(ktest::set_lo_up(true), 0);
  flow_key fl4;
  flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_ICMP, 0, peer_addr(), 0, 0, 0);
  ipv4_route* rt = ip_route_output_key(&init_net, &fl4);
  KASSERT(!IS_ERR(rt));
  flow_key lo_fl4;
  flowi4_init_output(&lo_fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_ICMP, 0, ktest::LOOPBACK, 0, 0, 0);
  ipv4_route* lo_rt = ip_route_output_key(&init_net, &lo_fl4);
  KASSERT(!IS_ERR(lo_rt));
  KEXPECT(lo_rt->dst.dev->flags & IFF_LOOPBACK);

  // With the peer's bucket empty, what may still pass under the default
  // mask and with every bit of the mask set.
  struct {
    ipv4_route* rt;
    flow_key* fl4;
    int type, code;
    bool by_default, all_bits;
  } cases[] = {
      {rt, &fl4, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, false, false},
      {rt, &fl4, ICMP_SOURCE_QUENCH, 0, false, false},
      {rt, &fl4, ICMP_TIME_EXCEEDED, 0, false, false},
      {rt, &fl4, ICMP_PARAMETERPROB, 0, false, false},
      {rt, &fl4, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, true, true},
      {rt, &fl4, ICMP_REDIRECT, 0, true, false},
      {rt, &fl4, ICMP_ECHOREPLY, 0, true, false},
      {rt, &fl4, ICMP_TIMESTAMPREPLY, 0, true, false},
      {rt, &fl4, NR_ICMP_TYPES + 1, 0, true, true},
      {rt, &fl4, 31, 0, true, true},
      {lo_rt, &lo_fl4, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true, true},
  };
  inet_peer* p = rested_peer();
  inet_peer* lo_peer = inet_getpeer_v4(net_ipv4_peers(&init_net), ktest::LOOPBACK, 1);
  lo_peer->rate_tokens = 0;
  lo_peer->rate_last = jiffies;
  int saved = sysctl_icmp_ratemask;
  for (int pass = 0; pass < 2; ++pass) {
    const bool all_bits = pass == 1;
    sysctl_icmp_ratemask = all_bits ? -1 : saved;
    p->rate_tokens = 0;
    p->rate_last = jiffies;
    for (auto& c : cases)
      KEXPECT_EQ(icmpv4_xrlim_allow(&init_net, c.rt, c.fl4, c.type, c.code), all_bits ? c.all_bits : c.by_default);
  }
  sysctl_icmp_ratemask = saved;
  inet_putpeer(lo_peer);
  inet_putpeer(p);
  ip_rt_put(lo_rt);
  ip_rt_put(rt);
  ktest::drop_inet_nic(dev);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
