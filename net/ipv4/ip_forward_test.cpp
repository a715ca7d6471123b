// Forwarding between two test Ethernet devices, switched on through the
// ip_forward row: packets leave with their TTL lowered, TTL and MTU
// failures are answered with ICMP errors, a packet sent back out of its
// input device draws rate-limited redirects; and a host that does not
// forward takes a redirect from its gateway for later routes only when
// its redirect settings allow it.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/route.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/ratelimit.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet_nic.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

using ktest::nic_addr;

constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x42};
constexpr u32 IP_OFF = ETH_HLEN;

// A UDP packet of len bytes in all from src to dst, received on dev (the
// payload is zeros; the test frames are too small for the long ones);
// with_secpath: as if IPsec had unwrapped it.
void receive_udp(net_device* dev, u32 src, u32 dst, u8 ttl, u32 len = 40, bool df = false, bool with_secpath = false) {
  sk_buff* skb = alloc_skb(ETH_HLEN + len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, ETH_HLEN + len);
  memset(p, 0, ETH_HLEN + len);
  memcpy(p, dev->dev_addr, ETH_ALEN);
  memcpy(p + ETH_ALEN, PEER_MAC, ETH_ALEN);
  p[12] = 0x08;
  iphdr iph{};
  iph.ihl_version = 0x45;
  iph.tot_len = cpu_to_be16(static_cast<u16>(len));
  iph.frag_off = df ? cpu_to_be16(IP_DF) : 0;
  iph.ttl = ttl;
  iph.protocol = IPPROTO_UDP;
  iph.saddr = src;
  iph.daddr = dst;
  iph.check = ip_fast_csum(&iph, 5);
  memcpy(p + ETH_HLEN, &iph, sizeof iph);
  skb->protocol = eth_type_trans(skb, dev);
  if (with_secpath) skb->sp = secpath_dup(nullptr);
  netif_rx(skb);
  net_rx_action_run();
}

// A UDP datagram of len bytes in all from src to dst, with don't-fragment,
// received on dev with its checksum still to be completed (as a merged
// packet or one from this host is), cut into pieces of gso_size on the way
// out when gso_size is not 0.
void receive_partial_udp(net_device* dev, u32 src, u32 dst, u32 len, u16 gso_size) {
  sk_buff* skb = alloc_skb(ETH_HLEN + len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, ETH_HLEN + len);
  memset(p, 0, ETH_HLEN + len);
  memcpy(p, dev->dev_addr, ETH_ALEN);
  memcpy(p + ETH_ALEN, PEER_MAC, ETH_ALEN);
  p[12] = 0x08;
  iphdr iph{};
  iph.ihl_version = 0x45;
  iph.tot_len = cpu_to_be16(static_cast<u16>(len));
  iph.frag_off = cpu_to_be16(IP_DF);
  iph.ttl = 5;
  iph.protocol = IPPROTO_UDP;
  iph.saddr = src;
  iph.daddr = dst;
  iph.check = ip_fast_csum(&iph, 5);
  memcpy(p + ETH_HLEN, &iph, sizeof iph);
  u8* udp = p + ETH_HLEN + sizeof iph;
  const u16 ulen = static_cast<u16>(len - sizeof iph);
  const u16 be_ulen = cpu_to_be16(ulen), port = cpu_to_be16(9);
  memcpy(udp, &port, 2);
  memcpy(udp + 2, &port, 2);
  memcpy(udp + 4, &be_ulen, 2);
  for (u32 i = 8; i < ulen; ++i) udp[i] = static_cast<u8>(i);
  const u16 seed = static_cast<u16>(~csum_tcpudp_magic(src, dst, ulen, IPPROTO_UDP, 0));
  memcpy(udp + 6, &seed, 2);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = static_cast<u16>(udp - skb->head);
  skb->csum_offset = 6;
  if (gso_size) {
    skb_shinfo(skb)->gso_size = gso_size;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  }
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  net_rx_action_run();
}

sk_buff* next_sent(net_device* dev) { return skb_dequeue(&ktest::nic_of(dev)->sent); }

struct icmp_seen {
  u8 type = 0xFF, code = 0xFF;
  u32 info = 0;  // the word after the checksum, as sent
  u32 daddr = 0;
};

// The next ICMP message the device sent, or type 0xFF.
icmp_seen next_icmp(net_device* dev) {
  icmp_seen s;
  while (sk_buff* skb = next_sent(dev)) {
    const u8* ip = skb->data + IP_OFF;
    if (skb->len >= IP_OFF + 28 && ip[9] == IPPROTO_ICMP) {
      const u8* ih = ip + (ip[0] & 15) * 4;
      s.type = ih[0];
      s.code = ih[1];
      memcpy(&s.info, ih + 4, 4);
      memcpy(&s.daddr, ip + 16, 4);
      kfree_skb(skb);
      return s;
    }
    kfree_skb(skb);
  }
  return s;
}

int write_row(const char* row, const char* value) {
  char buf[8];
  const u32 n = static_cast<u32>(strlen(value));
  memcpy(buf, value, n);
  return static_cast<int>(ktest::file_io(row, buf, n, 1));
}

struct two_nics {
  ktest::tcp_clock clock;
  net_device* a = ktest::add_inet_nic(11);
  net_device* b = ktest::add_inet_nic(12);
  two_nics() {
    ktest::set_neighbour(a, nic_addr(11, 2), PEER_MAC);
    ktest::set_neighbour(a, nic_addr(11, 3), PEER_MAC);
    ktest::set_neighbour(b, nic_addr(12, 2), PEER_MAC);
  }
  ~two_nics() {
    write_row("net/ipv4/ip_forward", "0");
    ipv4_devconf_all.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    ktest::drop_inet_nic(a);
    ktest::drop_inet_nic(b);
  }
  void drain() {
    skb_queue_purge(&ktest::nic_of(a)->sent);
    skb_queue_purge(&ktest::nic_of(b)->sent);
  }
};

KTEST(ip_forward, forwards_between_devices_once_switched_on) {
  two_nics n;
  n.drain();
  receive_udp(n.a, nic_addr(11, 2), nic_addr(12, 2), 5);
  KEXPECT(next_sent(n.b) == nullptr);  // a host does not forward

  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "1"), 1);
  char text[8] = {};
  char row[48];
  snprintf(row, sizeof row, "net/ipv4/conf/%s/forwarding", n.b->name);
  KEXPECT(ktest::file_io(row, text, sizeof text, 0) > 0);
  KEXPECT_STREQ(text, "1\n");
  KEXPECT_EQ(ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_ACCEPT_REDIRECTS), 0);

  receive_udp(n.a, nic_addr(11, 2), nic_addr(12, 2), 5);
  sk_buff* out = next_sent(n.b);
  KASSERT(out != nullptr);
  iphdr iph;
  memcpy(&iph, out->data + IP_OFF, sizeof iph);
  KEXPECT_EQ(iph.ttl, 4);
  KEXPECT_EQ(iph.daddr, nic_addr(12, 2));
  KEXPECT_EQ(ip_fast_csum(&iph, 5), 0);
  KEXPECT_EQ(memcmp(out->data, PEER_MAC, ETH_ALEN), 0);
  kfree_skb(out);

  // The failures come back to the sender as ICMP errors.
  rtnl_lock();
  KEXPECT_EQ(dev_set_mtu(n.b, 576), 0);
  rtnl_unlock();
  struct {
    u8 ttl;
    u32 len;
    bool df;
    u8 type, code;
    u32 info;
  } const cases[] = {
      {1, 40, false, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0},
      {5, 600, true, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl_c(576)},
  };
  for (const auto& c : cases) {
    n.drain();
    receive_udp(n.a, nic_addr(11, 2), nic_addr(12, 2), c.ttl, c.len, c.df);
    KEXPECT(next_sent(n.b) == nullptr);
    icmp_seen s = next_icmp(n.a);
    KEXPECT_EQ(s.type, c.type);
    KEXPECT_EQ(s.code, c.code);
    KEXPECT_EQ(s.info, c.info);
    KEXPECT_EQ(s.daddr, nic_addr(11, 2));
  }
  // Without don't-fragment the packet leaves in fragments.
  n.drain();
  receive_udp(n.a, nic_addr(11, 2), nic_addr(12, 2), 5, 600, false);
  int fragments = 0;
  while (sk_buff* f = next_sent(n.b)) {
    fragments++;
    kfree_skb(f);
  }
  KEXPECT_EQ(fragments, 2);
}

// A packet for a host on the link it came from: forwarded, and the
// sender told of the direct way, at most once per 20 ms doubling.
KTEST(ip_forward, redirects_the_sender_on_the_same_link) {
  two_nics n;
  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "1"), 1);
  n.drain();
  // A sender the earlier tests sent no errors to: the peer record's token
  // count is shared by the ICMP rate limit and the redirect back-off.
  const u32 sender = nic_addr(11, 4), target = nic_addr(11, 3);
  ktest::set_neighbour(n.a, sender, PEER_MAC);
  int redirects = 0, forwarded = 0;
  auto count = [&] {
    while (sk_buff* skb = next_sent(n.a)) {
      const u8* ip = skb->data + IP_OFF;
      if (ip[9] == IPPROTO_ICMP) {
        const u8* ih = ip + 20;
        u32 gw;
        memcpy(&gw, ih + 4, 4);
        KEXPECT_EQ(ih[0], ICMP_REDIRECT);
        KEXPECT_EQ(ih[1], ICMP_REDIR_HOST);
        KEXPECT_EQ(gw, target);
        redirects++;
      } else if (ip[9] == IPPROTO_UDP) {
        forwarded++;
      }
      kfree_skb(skb);
    }
  };
  for (int i = 0; i < 3; ++i) receive_udp(n.a, sender, target, 9);
  count();
  KEXPECT_EQ(forwarded, 3);
  KEXPECT_EQ(redirects, 1);
  for (int i = 0; i < 41; ++i) ktest::one_ms();
  receive_udp(n.a, sender, target, 9);
  count();
  KEXPECT_EQ(redirects, 2);
  // Turned off on the device and for "all", nothing more is sent.
  char row[48];
  snprintf(row, sizeof row, "net/ipv4/conf/%s/send_redirects", n.a->name);
  KEXPECT_EQ(write_row(row, "0"), 1);
  KEXPECT_EQ(write_row("net/ipv4/conf/all/send_redirects", "0"), 1);
  for (int i = 0; i < 200; ++i) ktest::one_ms();
  receive_udp(n.a, sender, target, 9);
  count();
  KEXPECT_EQ(redirects, 2);
  KEXPECT_EQ(write_row("net/ipv4/conf/all/send_redirects", "1"), 1);
}

// A redirect from our gateway about a connected socket's flow to 10.0.99.1
// sends later routes there to the new gateway; one from a router that is
// not our gateway, one the settings refuse, changes nothing.
KTEST(ip_forward, host_takes_redirects_from_its_gateway) {
  two_nics n;
  const u32 gw = nic_addr(11, 2), better = nic_addr(11, 3), far = htonl_c(0x0A006301);
  constexpr u16 LOCAL_PORT = 4000, FAR_PORT = 9;
  KEXPECT_EQ(ktest::add_gateway_route(n.a, 0, 0, gw), 0);
  socket* s = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
  sockaddr_in self{AF_INET, cpu_to_be16(LOCAL_PORT), nic_addr(11), {}};
  KEXPECT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  sockaddr_in peer{AF_INET, cpu_to_be16(FAR_PORT), far, {}};
  KEXPECT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer, 0), 0);
  auto gateway_of = [&] {
    flow_key fl4;
    flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, 0, 0, far, 0, 0, 0);
    ipv4_route* rt = ip_route_output_key(&init_net, &fl4);
    if (IS_ERR(rt)) return 0u;
    u32 g = rt->rt_gateway;
    ip_rt_put(rt);
    return g;
  };
  KEXPECT_EQ(gateway_of(), gw);
  auto redirect_from = [&](u32 router) {
    constexpr u32 quoted = sizeof(iphdr) + 8;
    ktest::frame f = ktest::ipv4_frame(IPPROTO_ICMP, sizeof(icmphdr) + quoted);
    f.ip()->saddr = router;
    f.ip()->daddr = nic_addr(11);
    ktest::reseal(f);
    auto* ih = reinterpret_cast<icmphdr*>(f.payload());
    ih->type = ICMP_REDIRECT;
    ih->code = ICMP_REDIR_HOST;
    ih->un.gateway = better;
    auto* q = reinterpret_cast<iphdr*>(f.payload() + sizeof(icmphdr));
    q->ihl_version = 0x45;
    q->tot_len = cpu_to_be16(28);
    q->ttl = 64;
    q->protocol = IPPROTO_UDP;
    q->saddr = nic_addr(11);
    q->daddr = far;
    udphdr uh{cpu_to_be16(LOCAL_PORT), cpu_to_be16(FAR_PORT), cpu_to_be16(8), 0};
    memcpy(q + 1, &uh, sizeof uh);
    ih->checksum = csum_fold(csum_partial(f.payload(), sizeof(icmphdr) + quoted, 0));
    ktest::inject_on(n.a, f);
  };
  auto set_both = [&](const char* name, const char* value) {
    char row[64];
    snprintf(row, sizeof row, "net/ipv4/conf/%s/%s", n.a->name, name);
    KEXPECT_EQ(write_row(row, value), 1);
    snprintf(row, sizeof row, "net/ipv4/conf/all/%s", name);
    KEXPECT_EQ(write_row(row, value), 1);
  };
  redirect_from(nic_addr(11, 9));  // not our gateway
  KEXPECT_EQ(gateway_of(), gw);
  set_both("accept_redirects", "0");
  redirect_from(gw);
  KEXPECT_EQ(gateway_of(), gw);
  set_both("accept_redirects", "1");
  // Off shared media, secure redirects name only default gateways.
  set_both("shared_media", "0");
  redirect_from(gw);
  KEXPECT_EQ(gateway_of(), gw);
  set_both("secure_redirects", "0");
  redirect_from(gw);
  KEXPECT_EQ(gateway_of(), better);
  set_both("secure_redirects", "1");
  set_both("shared_media", "1");
  sock_release(s);
}


// Large receive offload on a device, as a driver that offers it starts.
void lro_on(net_device* dev) {
  rtnl_lock();
  dev->hw_features |= NETIF_F_LRO;
  dev->wanted_features |= NETIF_F_LRO;
  netdev_update_features(dev);
  rtnl_unlock();
}

bool has_lro(const net_device* dev) { return (dev->features & NETIF_F_LRO) != 0; }

// A UDP packet from src to dst received on dev as the offload hands on
// what it merged: headers linear, payload in a page, a segment size and
// no segment type.
void receive_lro_merged(net_device* dev, u32 src, u32 dst) {
  constexpr u32 HEAD = ETH_HLEN + sizeof(iphdr), PAGED = 200;
  sk_buff* skb = alloc_skb(HEAD + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, HEAD);
  memset(p, 0, HEAD);
  memcpy(p, dev->dev_addr, ETH_ALEN);
  memcpy(p + ETH_ALEN, PEER_MAC, ETH_ALEN);
  p[12] = 0x08;
  iphdr iph{};
  iph.ihl_version = 0x45;
  iph.tot_len = cpu_to_be16(static_cast<u16>(sizeof(iphdr) + PAGED));
  iph.ttl = 5;
  iph.protocol = IPPROTO_UDP;
  iph.saddr = src;
  iph.daddr = dst;
  iph.check = ip_fast_csum(&iph, 5);
  memcpy(p + ETH_HLEN, &iph, sizeof iph);
  page* pg = alloc_page(GFP_KERNEL);
  memset(page_address(pg), 0, PAGED);
  skb_add_rx_frag(skb, 0, pg, 0, PAGED, PAGE_SIZE);
  skb_shinfo(skb)->gso_size = 100;
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  net_rx_action_run();
}

// Switching forwarding on turns merging off on the devices it reaches:
// every device through "all", the one device through its own row, and a
// device registered while forwarding is the default. A merged packet that
// still arrives is refused with a warning instead of leaving with headers
// that describe only its first part.
KTEST(ip_forward, lro_is_switched_off_and_merged_packets_are_refused) {
  two_nics n;
  lro_on(n.a);
  lro_on(n.b);
  KASSERT(has_lro(n.a) && has_lro(n.b));
  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "1"), 1);
  KEXPECT(!has_lro(n.a));
  KEXPECT(!has_lro(n.b));

  // Only the device whose row is written.
  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "0"), 1);
  lro_on(n.a);
  lro_on(n.b);
  char row[48];
  snprintf(row, sizeof row, "net/ipv4/conf/%s/forwarding", n.b->name);
  KEXPECT_EQ(write_row(row, "1"), 1);
  KEXPECT(has_lro(n.a));
  KEXPECT(!has_lro(n.b));

  // A new device takes forwarding from "default" and merges nothing.
  KEXPECT_EQ(write_row("net/ipv4/conf/default/forwarding", "1"), 1);
  net_device* c = alloc_etherdev_mqs(sizeof(ktest::test_nic), 1, 1);
  KASSERT(c != nullptr);
  c->netdev_ops = &ktest::test_nic_ops;
  c->hw_features = c->features = NETIF_F_LRO;
  skb_queue_head_init(&ktest::nic_of(c)->sent);
  KASSERT(register_netdev(c) == 0);
  KEXPECT(!has_lro(c));
  ktest::remove_test_nic(c);
  KEXPECT_EQ(write_row("net/ipv4/conf/default/forwarding", "0"), 1);

  // a still merges; what it merged is not forwarded, a plain packet is.
  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "1"), 1);
  lro_on(n.a);
  n.drain();
  const ratelimit_state saved = net_ratelimit_state;
  net_ratelimit_state.begin = 0;
  net_ratelimit_state.missed = 0;
  const u64 mark = ktest::log_mark();
  receive_lro_merged(n.a, nic_addr(11, 2), nic_addr(12, 2));
  net_ratelimit_state = saved;
  KEXPECT(next_sent(n.b) == nullptr);
  char warning[96];
  snprintf(warning, sizeof warning, "skbuff: %s: received packets cannot be forwarded while LRO is enabled", n.a->name);
  KEXPECT(strstr(ktest::log_since(mark), warning) != nullptr);
  receive_udp(n.a, nic_addr(11, 2), nic_addr(12, 2), 5);
  sk_buff* out = next_sent(n.b);
  KEXPECT(out != nullptr);
  kfree_skb(out);
}

// IPsec on the way through: the forward policies decide whether a packet
// may cross, then the outbound policies of its flow whether it may leave
// (a blocking one refuses it). Refused packets are neither sent nor
// counted as forwarded; policies for other flows change nothing. A
// packet that arrived protected is never answered by a redirect.
KTEST(ip_forward, ipsec_policies_decide_what_crosses) {
  two_nics n;
  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "1"), 1);
  const u32 target = nic_addr(12, 2), elsewhere = nic_addr(12, 9);
  struct {
    const char* what;
    int dir;  // -1: no policy
    u8 action;
    bool needs_esp;
    u32 daddr;
    bool forwarded;
  } const cases[] = {
      {"no policy", -1, 0, false, target, true},
      {"forward policy blocking it", XFRM_POLICY_FWD, XFRM_POLICY_BLOCK, false, target, false},
      {"forward policy blocking another host", XFRM_POLICY_FWD, XFRM_POLICY_BLOCK, false, elsewhere, true},
      {"forward policy allowing it", XFRM_POLICY_FWD, XFRM_POLICY_ALLOW, false, target, true},
      {"forward policy asking for ESP", XFRM_POLICY_FWD, XFRM_POLICY_ALLOW, true, target, false},
      {"outbound policy blocking it", XFRM_POLICY_OUT, XFRM_POLICY_BLOCK, false, target, false},
      {"outbound policy blocking another host", XFRM_POLICY_OUT, XFRM_POLICY_BLOCK, false, elsewhere, true},
  };
  for (const auto& c : cases) {
    if (c.dir >= 0) {
      xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
      pol->selector.family = pol->family = AF_INET;
      pol->selector.proto = IPPROTO_UDP;
      pol->selector.dest_addr = c.daddr;
      pol->selector.dest_prefix_len = 32;
      pol->action = c.action;
      if (c.needs_esp) {
        pol->template_count = 1;
        pol->templates[0].proto = IPPROTO_ESP;
        pol->templates[0].encap_family = AF_INET;
        pol->templates[0].all_algorithms = 1;
      }
      KASSERT(xfrm_policy_insert(c.dir, pol, 1) == 0);
    }
    n.drain();
    const u32 forwarded = ip_statistics[IPSTATS_MIB_OUTFORWDATAGRAMS];
    receive_udp(n.a, nic_addr(11, 2), target, 5);
    sk_buff* out = next_sent(n.b);
    char seen[96], want[96];
    snprintf(seen, sizeof seen, "%s: %s, counted %d", c.what, out ? "sent" : "dropped",
             static_cast<int>(ip_statistics[IPSTATS_MIB_OUTFORWDATAGRAMS] - forwarded));
    snprintf(want, sizeof want, "%s: %s, counted %d", c.what, c.forwarded ? "sent" : "dropped", c.forwarded ? 1 : 0);
    KEXPECT_STREQ(seen, want);
    if (out) {
      iphdr iph;
      memcpy(&iph, out->data + IP_OFF, sizeof iph);
      KEXPECT_EQ(iph.ttl, 4);
      kfree_skb(out);
    }
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
  }

  // A packet that arrived protected goes back over its own link without
  // drawing a plain redirect; the same packet unprotected draws one.
  const u32 sender = nic_addr(11, 5), on_link = nic_addr(11, 3);
  ktest::set_neighbour(n.a, sender, PEER_MAC);
  const bool protections[] = {true, false};
  for (bool with_secpath : protections) {
    n.drain();
    receive_udp(n.a, sender, on_link, 9, 40, false, with_secpath);
    int sent = 0, redirects = 0;
    while (sk_buff* skb = next_sent(n.a)) {
      (skb->data[IP_OFF + 9] == IPPROTO_ICMP ? redirects : sent)++;
      kfree_skb(skb);
    }
    KEXPECT_EQ(sent, 1);
    KEXPECT_EQ(redirects, with_secpath ? 0 : 1);
  }
}

// A packet whose checksum is still to be completed leaves with it
// completed; one to be cut by segmentation offload is cut to the next
// link's MTU rather than refused for its size.
KTEST(ip_forward, offloaded_packets_leave_complete) {
  two_nics n;
  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "1"), 1);
  n.drain();
  receive_partial_udp(n.a, nic_addr(11, 2), nic_addr(12, 2), 60, 0);
  sk_buff* out = next_sent(n.b);
  KASSERT(out != nullptr);
  const u8* udp = out->data + IP_OFF + sizeof(iphdr);
  KEXPECT_EQ(csum_tcpudp_magic(nic_addr(11, 2), nic_addr(12, 2), 40, IPPROTO_UDP, csum_partial(udp, 40, 0)), 0);
  kfree_skb(out);

  rtnl_lock();
  KEXPECT_EQ(dev_set_mtu(n.b, 576), 0);
  rtnl_unlock();
  n.drain();
  receive_partial_udp(n.a, nic_addr(11, 2), nic_addr(12, 2), 1000, 548);
  int pieces = 0;
  while (sk_buff* f = next_sent(n.b)) {
    KEXPECT(f->len - IP_OFF <= 576);
    pieces++;
    kfree_skb(f);
  }
  KEXPECT(pieces >= 2);
  KEXPECT_EQ(next_icmp(n.a).type, 0xFF);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// A UDP packet from src to dst carrying the 8 option bytes, received on dev.
void receive_with_options(net_device* dev, u32 src, u32 dst, const u8 (&opts)[8]) {
  constexpr u32 len = 20 + 8 + 8;
  sk_buff* skb = alloc_skb(ETH_HLEN + len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, ETH_HLEN + len);
  memset(p, 0, ETH_HLEN + len);
  memcpy(p, dev->dev_addr, ETH_ALEN);
  memcpy(p + ETH_ALEN, PEER_MAC, ETH_ALEN);
  p[12] = 0x08;
  iphdr iph{};
  iph.ihl_version = 0x47;
  iph.tot_len = cpu_to_be16(len);
  iph.ttl = 9;
  iph.protocol = IPPROTO_UDP;
  iph.saddr = src;
  iph.daddr = dst;
  memcpy(p + ETH_HLEN, &iph, sizeof iph);
  memcpy(p + ETH_HLEN + sizeof iph, opts, sizeof opts);
  auto* hdr = reinterpret_cast<iphdr*>(p + ETH_HLEN);
  hdr->check = ip_fast_csum(hdr, 7);
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  net_rx_action_run();
}

// Source-route option bytes (type, length 7, pointer 4) naming one hop.
struct source_route {
  u8 bytes[8];
  source_route(u8 type, u32 hop) : bytes{type, 7, 4} { memcpy(bytes + 3, &hop, 4); }
};

// A received source route is followed only where "all" and the device
// allow it: the packet leaves for the listed hop, which records this
// host's outgoing address in its place; a strict route this host cannot
// follow is answered with an ICMP error instead.
KTEST(ip_forward, received_source_routes) {
  two_nics n;
  KEXPECT_EQ(write_row("net/ipv4/ip_forward", "1"), 1);
  // A sender of its own, whose ICMP rate limit the other tests left untouched.
  const u32 sender = nic_addr(11, 6), us = nic_addr(11, 1), hop = nic_addr(12, 2);
  const u32 far = htonl_c(0xC0000209);  // 192.0.2.9, behind a gateway
  ktest::set_neighbour(n.a, sender, PEER_MAC);
  KEXPECT_EQ(ktest::add_gateway_route(n.b, htonl_c(0xC0000200), 24, hop), 0);

  // Refused while "all" does not accept source routes.
  n.drain();
  receive_with_options(n.a, sender, us, source_route(IPOPT_LSRR, hop).bytes);
  KEXPECT(next_sent(n.b) == nullptr);
  KEXPECT_EQ(next_icmp(n.a).type, 0xFF);

  KEXPECT_EQ(write_row("net/ipv4/conf/all/accept_source_route", "1"), 1);
  n.drain();
  receive_with_options(n.a, sender, us, source_route(IPOPT_LSRR, hop).bytes);
  sk_buff* out = next_sent(n.b);
  KASSERT(out != nullptr);
  const u8* ip = out->data + IP_OFF;
  u32 daddr, recorded;
  memcpy(&daddr, ip + 16, 4);
  memcpy(&recorded, ip + 23, 4);
  KEXPECT_EQ(daddr, hop);
  KEXPECT_EQ(recorded, nic_addr(12, 1));
  KEXPECT_EQ(ip[22], 8);  // the pointer moved past the used slot
  KEXPECT_EQ(ip[8], 8);   // TTL
  KEXPECT_EQ(ip_fast_csum(ip, 7), 0);
  kfree_skb(out);

  struct {
    const char* name;
    u32 dst;
    u8 type;
    u32 hop;
    u8 icmp_type, icmp_code;
    u32 info;
  } const refused[] = {
      {"strict hop behind a gateway", us, IPOPT_SSRR, far, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0},
      {"strict route through another host", hop, IPOPT_SSRR, far, ICMP_PARAMETERPROB, 0, htonl_c(16u << 24)},
  };
  for (const auto& c : refused) {
    n.drain();
    receive_with_options(n.a, sender, c.dst, source_route(c.type, c.hop).bytes);
    KEXPECT(next_sent(n.b) == nullptr);
    icmp_seen s = next_icmp(n.a);
    KEXPECT_EQ(s.type, c.icmp_type);
    KEXPECT_EQ(s.code, c.icmp_code);
    KEXPECT_EQ(s.info, c.info);
    if (s.type != c.icmp_type) printk("case: %s\n", c.name);
  }
  KEXPECT_EQ(write_row("net/ipv4/conf/all/accept_source_route", "0"), 1);
}

}  // namespace
}  // namespace zelvo
