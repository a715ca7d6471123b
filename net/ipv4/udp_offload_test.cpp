// UDP fragmentation offload: through a device that offloads it, a datagram
// above the MTU goes down as one segmentation packet; a device that can
// cut it gets it whole, and for one that cannot (any more, when the packet
// leaves its queue), software cuts it into IP fragments that a receiver
// joins into the datagram sent. Over lo (which
// offloads it) a large datagram arrives whole without fragments.
#include <zelvo/err.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 7250;
constexpr u32 PAYLOAD = 4000;
constexpr u32 MSS = 1480;  // 1500 less the IP header

socket* udp_socket(u16 port) {
  socket* s = nullptr;
  if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s)) return nullptr;
  sockaddr_in a{AF_INET, cpu_to_be16(port), 0, {}};
  if (port && kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

u8 pattern(u32 i) { return static_cast<u8>(i * 7 + 3); }

int send_pattern(socket* s, u32 daddr, u16 port) {
  u8* data = static_cast<u8*>(kmalloc(PAYLOAD, GFP_KERNEL));
  for (u32 i = 0; i < PAYLOAD; ++i) data[i] = pattern(i);
  sockaddr_in to{AF_INET, cpu_to_be16(port), daddr, {}};
  kvec v{data, PAYLOAD};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  int sent = kernel_sendmsg(s, &m, &v, 1, PAYLOAD);
  kfree(data);
  return sent;
}

// Whether the receiver holds exactly the datagram sent.
bool received_pattern(socket* s) {
  u8* data = static_cast<u8*>(kzalloc(PAYLOAD + 16, GFP_KERNEL));
  kvec v{data, PAYLOAD + 16};
  msghdr m{};
  int got = kernel_recvmsg(s, &m, &v, 1, PAYLOAD + 16, MSG_DONTWAIT);
  bool same = got == static_cast<int>(PAYLOAD);
  for (u32 i = 0; same && i < PAYLOAD; ++i) same = data[i] == pattern(i);
  kfree(data);
  return same;
}

// A fragment the device sent, turned round so that this host receives it
// on the device: addresses swapped (the UDP checksum's pseudo-header sum
// stays the same), the device as link destination.
void receive_turned_round(net_device* dev, sk_buff* seg) {
  iphdr* iph = ip_hdr(seg);
  const u32 saddr = iph->saddr;
  iph->saddr = iph->daddr;
  iph->daddr = saddr;
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  memcpy(seg->data, dev->dev_addr, ETH_ALEN);
  seg->protocol = eth_type_trans(seg, dev);
  netif_rx(seg);
  net_rx_action_run();
}

KTEST(udp_ufo, device_gets_one_packet_and_software_cuts_fragments_for_one_that_cannot) {
  net_device* dev = ktest::add_inet_nic(120);
  KASSERT(dev != nullptr);
  dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO;
  const u8 peer_mac[ETH_ALEN] = {0x00, 0x5b, 0, 0, 0, 2};
  ktest::set_neighbour(dev, ktest::nic_addr(120, 2), peer_mac);
  socket* sender = udp_socket(0);
  socket* receiver = udp_socket(PORT);
  KASSERT(sender && receiver);
  const u32 frag_creates = ip_statistics[IPSTATS_MIB_FRAGCREATES];

  KEXPECT_EQ(send_pattern(sender, ktest::nic_addr(120, 2), PORT), static_cast<int>(PAYLOAD));
  auto& sent = ktest::nic_of(dev)->sent;
  KASSERT_EQ(skb_queue_len(&sent), 1u);
  sk_buff* skb = skb_dequeue(&sent);
  KEXPECT_EQ(skb->len, ETH_HLEN + sizeof(iphdr) + 8 + PAYLOAD);
  KEXPECT_EQ(skb_shinfo(skb)->gso_size, MSS);
  KEXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP);
  KEXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_FRAGCREATES], frag_creates);

  // A device that cuts it itself only learns the count of pieces.
  KEXPECT(skb_gso_segment(skb, dev->features) == nullptr);
  KEXPECT_EQ(skb_shinfo(skb)->gso_segs, 3u);
  kfree_skb(skb);

  // One that cannot (its offload switched off while the packet waited in
  // its queue): software cuts it into the fragments of one datagram on the
  // way to the driver.
  ktest::nic_of(dev)->stalled = true;
  KEXPECT_EQ(send_pattern(sender, ktest::nic_addr(120, 2), PORT), static_cast<int>(PAYLOAD));
  KEXPECT_EQ(skb_queue_len(&sent), 0u);
  dev->features &= ~NETIF_F_UFO;
  ktest::nic_of(dev)->stalled = false;
  netif_wake_queue(dev);
  do_softirq();
  KASSERT_EQ(skb_queue_len(&sent), 3u);
  const struct {
    u16 frag_off;  // offset in 8-byte units and more-fragments
    u16 tot_len;
  } expected[] = {{IP_MF | 0, 1500}, {IP_MF | 185, 1500}, {370, 20 + 8 + PAYLOAD - 2 * MSS}};
  sk_buff* segs[3];
  for (u32 n = 0; n < 3; ++n) {
    segs[n] = skb_dequeue(&sent);
    const iphdr* iph = ip_hdr(segs[n]);
    KEXPECT_EQ(be16_to_cpu(iph->frag_off), expected[n].frag_off);
    KEXPECT_EQ(be16_to_cpu(iph->tot_len), expected[n].tot_len);
    KEXPECT_EQ(segs[n]->len, ETH_HLEN + u32{expected[n].tot_len});
    KEXPECT_EQ(ip_fast_csum(iph, iph->ihl()), 0);
    KEXPECT_EQ(iph->id, ip_hdr(segs[0])->id);
  }
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_FRAGCREATES], frag_creates);

  // The receiver joins them into the datagram sent, its checksum good.
  const u32 joined = ip_statistics[IPSTATS_MIB_REASMOKS];
  for (sk_buff* seg : segs) receive_turned_round(dev, seg);
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_REASMOKS], joined + 1);
  KEXPECT(received_pattern(receiver));

  sock_release(sender);
  sock_release(receiver);
  ktest::drop_inet_nic(dev);
}

KTEST(udp_ufo, over_lo_a_large_datagram_arrives_whole_with_or_without_the_offload) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* sender = udp_socket(0);
  socket* receiver = udp_socket(PORT);
  KASSERT(sender && receiver);
  const struct {
    bool ufo;
    u32 fragments;  // made by IP for the datagram
  } cases[] = {{true, 0}, {false, 3}};
  for (const auto& c : cases) {
    ktest::set_lo_ufo(c.ufo);
    const u32 frag_creates = ip_statistics[IPSTATS_MIB_FRAGCREATES];
    KEXPECT_EQ(send_pattern(sender, ktest::LOOPBACK, PORT), static_cast<int>(PAYLOAD));
    net_rx_action_run();
    KEXPECT_EQ(ip_statistics[IPSTATS_MIB_FRAGCREATES] - frag_creates, c.fragments);
    KEXPECT(received_pattern(receiver));
  }
  sock_release(sender);
  sock_release(receiver);
  ktest::reset_lo();
  ktest::set_lo_mtu(65536);
}

}  // namespace
}  // namespace zelvo
