// Forwarded packets with the router-alert option: taken by the raw socks
// of their protocol that asked for them (IP_ROUTER_ALERT), whole after
// reassembly, instead of being forwarded; other packets pass on.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

using ktest::nic_addr;

constexpr u8 IN = 89, OUT = 90;
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0x89, 2};
constexpr u8 ROUTER_ALERT[4] = {148, 4, 0, 0};

struct packet_spec {
  u8 protocol;
  bool alert;
  u16 frag;  // the fragment field, host order
  u32 payload;
};

// A packet from the peer on IN to a host on OUT's link, received on dev.
void receive(net_device* dev, const packet_spec& p) {
  const u32 hlen = p.alert ? 24 : 20;
  const u32 len = hlen + p.payload;
  sk_buff* skb = alloc_skb(ETH_HLEN + len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  u8* f = skb_put(skb, ETH_HLEN + len);
  memset(f, 0, ETH_HLEN + len);
  memcpy(f, dev->dev_addr, ETH_ALEN);
  memcpy(f + ETH_ALEN, PEER_MAC, ETH_ALEN);
  f[12] = 0x08;
  iphdr* iph = reinterpret_cast<iphdr*>(f + ETH_HLEN);
  iph->ihl_version = static_cast<u8>(0x40 | hlen / 4);
  iph->tot_len = cpu_to_be16(static_cast<u16>(len));
  iph->id = cpu_to_be16(0x5151);
  iph->frag_off = cpu_to_be16(p.frag);
  iph->ttl = 9;
  iph->protocol = p.protocol;
  iph->saddr = nic_addr(IN, 2);
  iph->daddr = nic_addr(OUT, 2);
  if (p.alert) memcpy(f + ETH_HLEN + 20, ROUTER_ALERT, 4);
  iph->check = ip_fast_csum(iph, hlen / 4);
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  net_rx_action_run();
}

int write_row(const char* row, const char* value) {
  char buf[8];
  const u32 n = static_cast<u32>(strlen(value));
  memcpy(buf, value, n);
  return static_cast<int>(ktest::file_io(row, buf, n, 1));
}

int set_alert(socket* s, int on) { return kernel_setsockopt(s, SOL_IP, IP_ROUTER_ALERT, &on, sizeof on); }

// The IP lengths of the packets queued on the sock, oldest first; freed.
int take_queued(socket* s, u32* lens, int max) {
  int n = 0;
  while (sk_buff* skb = skb_dequeue(&s->sk->receive_queue)) {
    if (n < max) lens[n] = be16_to_cpu(reinterpret_cast<const iphdr*>(skb->data)->tot_len);
    ++n;
    kfree_skb(skb);
  }
  return n;
}

int take_forwarded(net_device* out) {
  int n = 0;
  while (sk_buff* skb = skb_dequeue(&ktest::nic_of(out)->sent)) {
    ++n;
    kfree_skb(skb);
  }
  return n;
}

struct router {
  net_device* in = ktest::add_inet_nic(IN);
  net_device* out = ktest::add_inet_nic(OUT);
  router() {
    ktest::set_neighbour(out, nic_addr(OUT, 2), PEER_MAC);
    write_row("net/ipv4/ip_forward", "1");
    take_forwarded(out);
  }
  ~router() {
    write_row("net/ipv4/ip_forward", "0");
    ktest::drop_inet_nic(in);
    ktest::drop_inet_nic(out);
  }
};

KTEST(ip_router_alert, alert_packets_go_to_the_socks_of_their_protocol) {
  router r;
  socket *udp_a, *udp_b, *icmp;
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_UDP, &udp_a) == 0);
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_UDP, &udp_b) == 0);
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &icmp) == 0);
  KEXPECT_EQ(set_alert(udp_a, 1), 0);
  KEXPECT_EQ(set_alert(icmp, 1), 0);

  const struct {
    const char* what;
    packet_spec packet;
    int to_udp, to_icmp, forwarded;
  } cases[] = {
      {"UDP with the option", {IPPROTO_UDP, true, 0, 16}, 1, 0, 0},
      {"UDP without it", {IPPROTO_UDP, false, 0, 16}, 0, 0, 1},
      {"ICMP with the option", {IPPROTO_ICMP, true, 0, 16}, 0, 1, 0},
      {"a protocol nobody asked for", {IPPROTO_TCP, true, 0, 16}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    receive(r.in, c.packet);
    u32 lens[2];
    KEXPECT_EQ(take_queued(udp_a, lens, 2), c.to_udp);
    KEXPECT_EQ(take_queued(icmp, lens, 2), c.to_icmp);
    KEXPECT_EQ(take_forwarded(r.out), c.forwarded);
  }

  // Two socks of one protocol both get the packet; the raw socks that did
  // not ask for alerts see no forwarded packet at all.
  KEXPECT_EQ(set_alert(udp_b, 1), 0);
  receive(r.in, {IPPROTO_UDP, true, 0, 16});
  u32 lens[2];
  KEXPECT_EQ(take_queued(udp_a, lens, 2), 1);
  KEXPECT_EQ(take_queued(udp_b, lens, 2), 1);
  KEXPECT_EQ(take_forwarded(r.out), 0);

  // A sock bound to another device is skipped; once every UDP sock has
  // turned the option off, the packet is forwarded again.
  udp_b->sk->sk_bound_dev_if = r.out->ifindex;
  KEXPECT_EQ(set_alert(udp_a, 0), 0);
  receive(r.in, {IPPROTO_UDP, true, 0, 16});
  KEXPECT_EQ(take_queued(udp_b, lens, 2), 0);
  KEXPECT_EQ(take_forwarded(r.out), 1);
  sock_release(udp_a);
  sock_release(udp_b);  // still listed: closing takes it off
  receive(r.in, {IPPROTO_UDP, true, 0, 16});
  KEXPECT_EQ(take_forwarded(r.out), 1);
  sock_release(icmp);
}

KTEST(ip_router_alert, fragments_reach_the_sock_as_one_datagram) {
  router r;
  socket* s;
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_UDP, &s) == 0);
  KEXPECT_EQ(set_alert(s, 1), 0);
  receive(r.in, {IPPROTO_UDP, true, IP_MF, 16});
  u32 lens[2] = {};
  KEXPECT_EQ(take_queued(s, lens, 2), 0);
  receive(r.in, {IPPROTO_UDP, true, 2, 8});
  KEXPECT_EQ(take_queued(s, lens, 2), 1);
  KEXPECT_EQ(lens[0], 24u + 16 + 8);
  KEXPECT_EQ(take_forwarded(r.out), 0);
  sock_release(s);
}

}  // namespace
}  // namespace zelvo
