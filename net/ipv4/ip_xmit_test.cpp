// Sending through the IP layer's entries for transports: a connection
// sock's packets take its cached route (looked up once), its TTL, TOS and
// don't-fragment mode, and number themselves from the sock's own counter
// when they never fragment; a strict source route is refused across a
// gateway while a loose one flies to its first hop; a listener's packets go
// over the route they carry; and one-off replies get their checksum filled
// in (or not) and echo the options of the packet they answer.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "ktest_inet_nic.h"
#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::nic_addr;

constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x43};
constexpr u32 HEADROOM = 128;

sk_buff* next_sent(net_device* dev) { return skb_dequeue(&ktest::nic_of(dev)->sent); }
const iphdr* sent_ip(const sk_buff* skb) { return reinterpret_cast<const iphdr*>(skb->data + ETH_HLEN); }
const u8* sent_transport(const sk_buff* skb) {
  return skb->data + ETH_HLEN + sent_ip(skb)->ihl() * 4;
}

// Eight payload bytes with room for the headers in front.
sk_buff* payload_packet() {
  sk_buff* skb = alloc_skb(HEADROOM + 8, GFP_KERNEL);
  skb_reserve(skb, HEADROOM);
  memset(skb_put(skb, 8), 0xAB, 8);
  skb_reset_transport_header(skb);
  return skb;
}

// A kernel UDP sock "connected" from the device's address to peer:9.
sock* connected_sock(socket** s, u8 n, u32 peer) {
  if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, s)) return nullptr;
  sock* sk = (*s)->sk;
  inet_sk(sk)->inet_saddr = nic_addr(n);
  inet_sk(sk)->inet_sport = cpu_to_be16(1234);
  inet_daddr(sk) = peer;
  inet_dport(sk) = cpu_to_be16(9);
  return sk;
}

KTEST(ip_xmit, packets_of_a_connection_sock_follow_its_settings) {
  net_device* dev = ktest::add_inet_nic(7);
  const u32 peer = nic_addr(7, 2);
  ktest::set_neighbour(dev, peer, PEER_MAC);
  socket* s = nullptr;
  sock* sk = connected_sock(&s, 7, peer);
  KASSERT(sk != nullptr);
  inet_sock* inet = inet_sk(sk);
  inet->uc_ttl = 33;
  inet->tos = 0x10;
  const struct {
    u8 pmtudisc;
    bool df;
  } cases[] = {{IP_PMTUDISC_DONT, false}, {IP_PMTUDISC_WANT, true}, {IP_PMTUDISC_DO, true}};
  for (const auto& c : cases) {
    inet->pmtudisc = c.pmtudisc;
    inet->inet_id = 0x1234;
    lock_sock(sk);
    for (int i = 0; i < 2; ++i) KEXPECT_EQ(ip_queue_xmit(sk, payload_packet(), &inet->cork_fl), 0);
    release_sock(sk);
    KEXPECT(sk->sk_dst_cache != nullptr);  // the route looked up stays with the sock
    for (int i = 0; i < 2; ++i) {
      sk_buff* skb = next_sent(dev);
      KASSERT(skb != nullptr);
      const iphdr* iph = sent_ip(skb);
      KEXPECT_EQ(iph->saddr, nic_addr(7));
      KEXPECT_EQ(iph->daddr, peer);
      KEXPECT_EQ(iph->ttl, 33);
      KEXPECT_EQ(iph->tos, 0x10);
      KEXPECT_EQ(iph->protocol, IPPROTO_UDP);
      KEXPECT_EQ(be16_to_cpu(iph->tot_len), 28);
      KEXPECT_EQ(ip_fast_csum(iph, iph->ihl()), 0);
      KEXPECT_EQ((iph->frag_off & cpu_to_be16(IP_DF)) != 0, c.df);
      // Packets that never fragment are numbered by the sock itself.
      if (c.df) KEXPECT_EQ(be16_to_cpu(iph->id), 0x1234 + i);
      kfree_skb(skb);
    }
    if (!c.df) KEXPECT_EQ(inet->inet_id, 0x1234);
  }
  sock_release(s);
  ktest::drop_inet_nic(dev);
}

// The sock's options name the first hop 10.9.0.1, reached through a gateway;
// the final destination goes into the option's last slot.
KTEST(ip_xmit, source_routes_of_a_connection_sock) {
  net_device* dev = ktest::add_inet_nic(8);
  const u32 gateway = nic_addr(8, 254);
  ktest::set_neighbour(dev, gateway, PEER_MAC);
  KEXPECT_EQ(ktest::add_gateway_route(dev, htonl_c(0x0A090000), 16, gateway), 0);
  const u32 first_hop = htonl_c(0x0A090001), final_dst = htonl_c(0x0A090909);
  const struct {
    u8 type;
    int result;
  } cases[] = {{IPOPT_LSRR, 0}, {IPOPT_SSRR, -EHOSTUNREACH}};
  for (const auto& c : cases) {
    socket* s = nullptr;
    sock* sk = connected_sock(&s, 8, final_dst);
    KASSERT(sk != nullptr);
    u8 opt[8] = {c.type, 7, 4, 0, 0, 0, 0, IPOPT_END};
    memcpy(opt + 3, &first_hop, 4);
    KEXPECT_EQ(ip_options_get(&init_net, &inet_sk(sk)->inet_opt, opt, sizeof opt), 0);
    const u32 no_routes = ip_statistics[IPSTATS_MIB_OUTNOROUTES];
    lock_sock(sk);
    KEXPECT_EQ(ip_queue_xmit(sk, payload_packet(), &inet_sk(sk)->cork_fl), c.result);
    release_sock(sk);
    sk_buff* skb = next_sent(dev);
    if (c.result) {
      KEXPECT(skb == nullptr);
      KEXPECT_EQ(ip_statistics[IPSTATS_MIB_OUTNOROUTES], no_routes + 1);
    } else {
      KASSERT(skb != nullptr);
      const iphdr* iph = sent_ip(skb);
      KEXPECT_EQ(iph->ihl(), 7);
      KEXPECT_EQ(iph->daddr, first_hop);
      const u8* o = reinterpret_cast<const u8*>(iph) + sizeof(iphdr);
      KEXPECT_EQ(o[0], IPOPT_LSRR);
      KEXPECT_EQ(memcmp(o + 3, &final_dst, 4), 0);
      KEXPECT_EQ(ip_fast_csum(iph, iph->ihl()), 0);
    }
    kfree_skb(skb);
    sock_release(s);
  }
  ktest::drop_inet_nic(dev);
}

// A listener's packet goes over the route it carries, from and to the
// addresses given; the listener has no peer, so its own counter stays.
KTEST(ip_xmit, a_listeners_packet_goes_over_its_own_route) {
  net_device* dev = ktest::add_inet_nic(9);
  const u32 peer = nic_addr(9, 2);
  ktest::set_neighbour(dev, peer, PEER_MAC);
  socket* s = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
  sock* sk = s->sk;
  inet_sk(sk)->pmtudisc = IP_PMTUDISC_DO;
  inet_sk(sk)->inet_id = 0x77;
  flow_key fl4;
  flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, peer, nic_addr(9), 0, 0);
  ipv4_route* rt = ip_route_output_key(&init_net, &fl4);
  KASSERT(!IS_ERR(rt));
  sk_buff* skb = payload_packet();
  skb_dst_set(skb, &rt->dst);
  KEXPECT_EQ(ip_build_and_send_pkt(skb, sk, nic_addr(9), peer, nullptr), 0);
  skb = next_sent(dev);
  KASSERT(skb != nullptr);
  const iphdr* iph = sent_ip(skb);
  KEXPECT_EQ(iph->saddr, nic_addr(9));
  KEXPECT_EQ(iph->daddr, peer);
  KEXPECT_EQ(iph->ttl, sysctl_ip_default_ttl);
  KEXPECT(iph->frag_off & cpu_to_be16(IP_DF));
  KEXPECT_EQ(ip_fast_csum(iph, iph->ihl()), 0);
  KEXPECT_EQ(inet_sk(sk)->inet_id, 0x77);
  KEXPECT(sk->sk_dst_cache == nullptr);
  kfree_skb(skb);
  sock_release(s);
  ktest::drop_inet_nic(dev);
}

// A received TCP segment from the peer's port 1000 to this host's port 80,
// as the input path leaves it (network and transport headers set).
sk_buff* received_segment(net_device* dev, u32 peer) {
  sk_buff* skb = alloc_skb(HEADROOM + 40, GFP_KERNEL);
  skb_reserve(skb, HEADROOM);
  skb_reset_network_header(skb);
  auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
  *iph = iphdr{};
  iph->ihl_version = 0x45;
  iph->protocol = IPPROTO_TCP;
  iph->saddr = peer;
  iph->daddr = nic_addr(10);
  skb_reset_transport_header(skb);
  auto* th = reinterpret_cast<tcphdr*>(skb_put(skb, sizeof(tcphdr)));
  *th = tcphdr{};
  th->source = cpu_to_be16(1000);
  th->dest = cpu_to_be16(80);
  memset(skb->cb, 0, sizeof skb->cb);
  skb->dev = dev;
  return skb;
}

// The reply's checksum is filled in at the given 16-bit word from the sum
// of its bytes and the caller's partial sum; without a place for it the
// transport header leaves as the caller wrote it.
KTEST(ip_xmit, a_reply_gets_its_checksum_where_asked) {
  net_device* dev = ktest::add_inet_nic(10);
  const u32 peer = nic_addr(10, 2);
  ktest::set_neighbour(dev, peer, PEER_MAC);
  const int csumoffsets[] = {8, -1};
  for (int csumoffset : csumoffsets) {
    sk_buff* in = received_segment(dev, peer);
    // The checksum field is summed as 0 when it is to be filled in; else
    // it holds a mark that must leave untouched.
    u8 reply[20] = {0, 80, 0x03, 0xE8, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, TCPHDR_RST, 0, 0, 0, 0, 0, 0};
    if (csumoffset < 0) reply[16] = 0xBE, reply[17] = 0xEF;
    ip_reply_arg arg{};
    arg.data = reply;
    arg.len = sizeof reply;
    arg.csum = csum_tcpudp_nofold(nic_addr(10), peer, sizeof reply, IPPROTO_TCP, 0);
    arg.csumoffset = csumoffset;
    arg.tos = 0x08;
    ip_send_unicast_reply(&init_net, in, peer, nic_addr(10), &arg, sizeof reply);
    kfree_skb(in);
    sk_buff* skb = next_sent(dev);
    KASSERT(skb != nullptr);
    const iphdr* iph = sent_ip(skb);
    KEXPECT_EQ(iph->saddr, nic_addr(10));
    KEXPECT_EQ(iph->daddr, peer);
    KEXPECT_EQ(iph->protocol, IPPROTO_TCP);
    KEXPECT_EQ(iph->tos, 0x08);
    KEXPECT_EQ(be16_to_cpu(iph->tot_len), 40);
    KEXPECT_EQ(ip_fast_csum(iph, iph->ihl()), 0);
    const u8* th = sent_transport(skb);
    if (csumoffset < 0) {
      KEXPECT_EQ(memcmp(th, reply, sizeof reply), 0);
    } else {
      KEXPECT_EQ(csum_tcpudp_magic(iph->saddr, iph->daddr, sizeof reply, IPPROTO_TCP,
                                   csum_partial(th, sizeof reply, 0)),
                 0);
    }
    kfree_skb(skb);
  }
  ktest::drop_inet_nic(dev);
}

// A SYN, received with or without a record-route option, draws a reset
// from the reply sock when nobody listens on its port and a SYN-ACK from
// the listener when somebody does: ports swapped, the SYN acknowledged,
// both checksums right, the option echoed.
KTEST(ip_xmit, a_syn_is_answered_with_its_options_echoed) {
  net_device* dev = ktest::add_inet_nic(11);
  const u32 peer = nic_addr(11, 2);
  ktest::set_neighbour(dev, peer, PEER_MAC);
  socket* ls = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls) == 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = cpu_to_be16(80);
  addr.sin_addr = nic_addr(11);
  KASSERT(kernel_bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  KASSERT(kernel_listen(ls, 4) == 0);
  const struct {
    u16 port;
    bool with_rr;
    u8 reply_flags;
  } cases[] = {{9, false, TCPHDR_RST | TCPHDR_ACK},
               {9, true, TCPHDR_RST | TCPHDR_ACK},
               {80, true, TCPHDR_SYN | TCPHDR_ACK}};
  for (const auto& c : cases) {
    const u32 optlen = c.with_rr ? 8 : 0;
    ktest::frame f{};
    memcpy(f.bytes + ETH_ALEN, PEER_MAC, ETH_ALEN);
    f.bytes[12] = 0x08;
    iphdr* iph = f.ip();
    iph->ihl_version = static_cast<u8>(0x45 + optlen / 4);
    iph->tot_len = cpu_to_be16(static_cast<u16>(sizeof(iphdr) + optlen + sizeof(tcphdr)));
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = peer;
    iph->daddr = nic_addr(11);
    u8* o = f.bytes + ETH_HLEN + sizeof(iphdr);
    if (c.with_rr) {
      const u8 rr[8] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END};
      memcpy(o, rr, sizeof rr);
    }
    iph->check = ip_fast_csum(iph, iph->ihl());
    auto* th = reinterpret_cast<tcphdr*>(o + optlen);
    th->source = cpu_to_be16(40000);
    th->dest = cpu_to_be16(c.port);
    th->seq = cpu_to_be32(1000);
    th->doff_res = 0x50;
    th->flags = TCPHDR_SYN;
    th->window = cpu_to_be16(1024);
    th->check = csum_tcpudp_magic(peer, nic_addr(11), sizeof(tcphdr), IPPROTO_TCP, csum_partial(th, sizeof(tcphdr), 0));
    f.len = ETH_HLEN + sizeof(iphdr) + optlen + sizeof(tcphdr);
    ktest::inject_on(dev, f);
    sk_buff* skb = next_sent(dev);
    KASSERT(skb != nullptr);
    const iphdr* rip = sent_ip(skb);
    KEXPECT_EQ(rip->saddr, nic_addr(11));
    KEXPECT_EQ(rip->daddr, peer);
    KEXPECT_EQ(rip->ihl(), 5 + optlen / 4);
    if (c.with_rr) KEXPECT_EQ(reinterpret_cast<const u8*>(rip)[sizeof(iphdr)], IPOPT_RR);
    KEXPECT_EQ(ip_fast_csum(rip, rip->ihl()), 0);
    const auto* rth = reinterpret_cast<const tcphdr*>(sent_transport(skb));
    const u32 tcp_len = be16_to_cpu(rip->tot_len) - rip->ihl() * 4u;
    KEXPECT_EQ(rth->source, cpu_to_be16(c.port));
    KEXPECT_EQ(rth->dest, cpu_to_be16(40000));
    KEXPECT_EQ(rth->flags, c.reply_flags);
    KEXPECT_EQ(be32_to_cpu(rth->ack_seq), 1001u);
    KEXPECT_EQ(csum_tcpudp_magic(rip->saddr, rip->daddr, tcp_len, IPPROTO_TCP, csum_partial(rth, static_cast<int>(tcp_len), 0)),
               0);
    kfree_skb(skb);
  }
  sock_release(ls);
  ktest::drop_inet_nic(dev);
}

// The IP options a connection sends with come out of its segment size, so
// that its packets still fit the path.
KTEST(ip_xmit, ip_options_come_out_of_the_segment_size) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  {
    ktest::lo_connection c(4711);
    sock* sk = c.client->sk;
    lock_sock(sk);
    const u32 plain = tcp_current_mss(sk);
    const u8 rr[8] = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_END};
    KEXPECT_EQ(ip_options_get(&init_net, &inet_sk(sk)->inet_opt, rr, sizeof rr), 0);
    KEXPECT_EQ(tcp_current_mss(sk), plain - 8);
    release_sock(sk);
  }
  ktest::set_lo_mtu(65536);
}

// A fragment takes its datagram's route, releasing the one it held, and the
// datagram's type, priority, protocol, device, mark and control block.
KTEST(ip_xmit, a_fragment_takes_its_datagrams_metadata) {
  net_device* dev = ktest::add_inet_nic(9);
  net_device* other = ktest::add_inet_nic(10);
  flow_key fl4;
  flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, nic_addr(9, 2), nic_addr(9), 0, 0);
  ipv4_route* datagram_rt = ip_route_output_key(&init_net, &fl4);
  KASSERT(!IS_ERR(datagram_rt));
  // A route through another device: routes are shared per next hop.
  flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, nic_addr(10, 2), nic_addr(10), 0, 0);
  ipv4_route* stale_rt = ip_route_output_key(&init_net, &fl4);
  KASSERT(!IS_ERR(stale_rt));
  KASSERT(stale_rt != datagram_rt);
  sk_buff* datagram = payload_packet();
  sk_buff* frag = payload_packet();
  skb_dst_set(datagram, &datagram_rt->dst);
  skb_dst_set(frag, &stale_rt->dst);
  datagram->pkt_type = PACKET_OUTGOING;
  datagram->priority = 6;
  datagram->protocol = cpu_to_be16(ETH_P_IP);
  datagram->dev = dev;
  datagram->mark = 0x55;
  IPCB(datagram)->flags = IPSKB_FORWARDED;
  const int datagram_refs = atomic_read(&datagram_rt->dst.__refcnt);
  const int stale_refs = atomic_read(&stale_rt->dst.__refcnt);
  ip_copy_metadata(frag, datagram);
  KEXPECT(skb_dst(frag) == &datagram_rt->dst);
  KEXPECT_EQ(atomic_read(&datagram_rt->dst.__refcnt), datagram_refs + 1);
  KEXPECT_EQ(atomic_read(&stale_rt->dst.__refcnt), stale_refs - 1);
  KEXPECT_EQ(frag->pkt_type, PACKET_OUTGOING);
  KEXPECT_EQ(frag->priority, 6u);
  KEXPECT_EQ(frag->protocol, cpu_to_be16(ETH_P_IP));
  KEXPECT(frag->dev == dev);
  KEXPECT_EQ(frag->mark, 0x55u);
  KEXPECT_EQ(IPCB(frag)->flags, IPSKB_FORWARDED);
  kfree_skb(frag);
  kfree_skb(datagram);
  ktest::drop_inet_nic(other);
  ktest::drop_inet_nic(dev);
}

// Releasing the lock of a connected datagram sock whose route went stale
// (every route is, after a flush) caches a fresh route for it.
KTEST(ip_xmit, a_stale_route_of_a_datagram_sock_is_renewed_on_release) {
  net_device* dev = ktest::add_inet_nic(9);
  socket* s = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
  sockaddr_in peer = {.sin_family = AF_INET, .sin_port = cpu_to_be16(9), .sin_addr = nic_addr(9, 2), .sin_zero = {}};
  KEXPECT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer, 0), 0);
  KASSERT(s->sk->sk_dst_cache != nullptr);
  rt_cache_flush(&init_net);
  dst_entry* stale = s->sk->sk_dst_cache;
  KEXPECT(stale->ops->check(stale, 0) == nullptr);
  lock_sock(s->sk);
  release_sock(s->sk);
  dst_entry* renewed = s->sk->sk_dst_cache;
  KEXPECT(renewed != nullptr);
  if (renewed) KEXPECT(renewed->ops->check(renewed, 0) == renewed);
  sock_release(s);
  ktest::drop_inet_nic(dev);
}

}  // namespace
}  // namespace zelvo
