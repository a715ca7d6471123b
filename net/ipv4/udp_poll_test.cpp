// Polling a UDP socket: readable for a blocking reader only while a
// datagram with a good checksum waits; bad ones met on the way are dropped
// and counted, and a non-blocking reader is told of any datagram. Ping
// sockets, which share the operations, keep their messages.
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/poll.h>
#include <zelvo/string.h>

#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

constexpr u8 NIC = 43;
constexpr u16 PORT = 7300;
constexpr u32 PAYLOAD = 12;

// A datagram from 10.0.43.2 to the NIC's address with a good sum, or one
// damaged after summing.
ktest::frame udp_frame(bool damaged) {
  ktest::frame f = ktest::ipv4_frame(IPPROTO_UDP, sizeof(udphdr) + PAYLOAD);
  f.ip()->saddr = ktest::nic_addr(NIC, 2);
  f.ip()->daddr = ktest::nic_addr(NIC);
  ktest::reseal(f);
  u8* p = f.payload();
  udphdr uh{cpu_to_be16(1000), cpu_to_be16(PORT), cpu_to_be16(sizeof(udphdr) + PAYLOAD), 0};
  memcpy(p, &uh, sizeof uh);
  for (u32 i = 0; i < PAYLOAD; ++i) p[sizeof uh + i] = static_cast<u8>('a' + i);
  u16 check = csum_tcpudp_magic(f.ip()->saddr, f.ip()->daddr, sizeof uh + PAYLOAD, IPPROTO_UDP,
                                csum_partial(p, sizeof uh + PAYLOAD, 0));
  if (!check) check = 0xFFFF;
  memcpy(p + 6, &check, 2);
  if (damaged) p[sizeof uh] ^= 0x20;
  return f;
}

struct udp_receiver {
  socket* sock = nullptr;
  udp_receiver() {
    sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
    sockaddr_in a{AF_INET, cpu_to_be16(PORT), 0, {}};
    kernel_bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~udp_receiver() { sock_release(sock); }
  u32 queued() { return skb_queue_len(&sock->sk->receive_queue); }
  u32 poll(file* f = nullptr) { return sock->ops->poll(f, sock, nullptr) & (POLLIN | POLLRDNORM); }
  // Damages the queued datagram at index i and forgets that it was
  // verified, as a datagram whose sum is left for its reader would be.
  void spoil(u32 i) {
    sk_buff* skb = skb_peek(&sock->sk->receive_queue);
    while (i--) skb = skb->next;
    skb->data[sizeof(udphdr)] ^= 0x20;
    skb->ip_summed = CHECKSUM_NONE;
  }
};

KTEST(udp_poll, corrupted_datagram_on_a_nic_never_makes_the_socket_readable) {
  net_device* dev = ktest::add_inet_nic(NIC);
  {
    udp_receiver rx;
    u32 csum_errors = udp_statistics[UDP_MIB_CSUMERRORS];
    ktest::frame bad = udp_frame(true);
    ktest::inject_on(dev, bad);
    KEXPECT_EQ(udp_statistics[UDP_MIB_CSUMERRORS], csum_errors + 1);
    KEXPECT_EQ(rx.queued(), 0u);
    KEXPECT_EQ(rx.poll(), 0u);
    ktest::frame good = udp_frame(false);
    ktest::inject_on(dev, good);
    KEXPECT_EQ(rx.poll(), POLLIN | POLLRDNORM);
    char buf[32];
    kvec v{buf, sizeof buf};
    msghdr m{};
    KEXPECT_EQ(kernel_recvmsg(rx.sock, &m, &v, 1, sizeof buf, MSG_DONTWAIT), static_cast<int>(PAYLOAD));
    KEXPECT(!memcmp(buf, "abcdefghijkl", PAYLOAD));
  }
  ktest::drop_inet_nic(dev);
}

KTEST(udp_poll, bad_queued_datagrams_are_dropped_until_a_good_one) {
  net_device* dev = ktest::add_inet_nic(NIC);
  {
    udp_receiver rx;
    for (int i = 0; i < 3; ++i) {
      ktest::frame f = udp_frame(false);
      ktest::inject_on(dev, f);
    }
    KASSERT(rx.queued() == 3u);
    rx.spoil(0);
    rx.spoil(1);
    u32 errors = udp_statistics[UDP_MIB_INERRORS];
    int drops = atomic_read(&rx.sock->sk->sk_drops);
    // Two bad ones go, the good third is the first datagram left.
    KEXPECT_EQ(first_packet_length(rx.sock->sk), static_cast<int>(sizeof(udphdr) + PAYLOAD));
    KEXPECT_EQ(rx.queued(), 1u);
    KEXPECT_EQ(udp_statistics[UDP_MIB_INERRORS], errors + 2);
    KEXPECT_EQ(atomic_read(&rx.sock->sk->sk_drops), drops + 2);
    KEXPECT_EQ(rx.poll(), POLLIN | POLLRDNORM);
    // Only a bad one left: a non-blocking reader still hears of it, a
    // blocking one does not and the datagram is gone.
    rx.spoil(0);
    file nonblocking{};
    nonblocking.f_flags = O_NONBLOCK;
    KEXPECT_EQ(rx.poll(&nonblocking), POLLIN | POLLRDNORM);
    KEXPECT_EQ(rx.queued(), 1u);
    KEXPECT_EQ(rx.poll(), 0u);
    KEXPECT_EQ(rx.queued(), 0u);
    KEXPECT_EQ(udp_statistics[UDP_MIB_INERRORS], errors + 3);
    KEXPECT_EQ(first_packet_length(rx.sock->sk), 0);
  }
  ktest::drop_inet_nic(dev);
}

// Ping sockets share the datagram operations: an echo reply they hold is
// no UDP datagram and is neither summed as one nor dropped.
KTEST(udp_poll, ping_socket_queue_is_left_alone) {
  ktest::inet_up();
  u32 saved[2] = {sysctl_ping_group_range[0], sysctl_ping_group_range[1]};
  sysctl_ping_group_range[0] = sysctl_ping_group_range[1] = 0;
  socket* ping = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &ping) == 0);
  sysctl_ping_group_range[0] = saved[0];
  sysctl_ping_group_range[1] = saved[1];
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_reset_network_header(skb);
  iphdr* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
  *iph = iphdr{};
  iph->ihl_version = 0x45;
  iph->protocol = IPPROTO_ICMP;
  skb_reset_transport_header(skb);
  // An echo reply whose sequence sits where a UDP checksum would.
  const u8 reply[8] = {0, 0, 0x12, 0x34, 0, 7, 0xAB, 0xCD};
  memcpy(skb_put(skb, sizeof reply), reply, sizeof reply);
  __skb_pull(skb, sizeof(iphdr));
  KASSERT(sock_queue_rcv_skb(ping->sk, skb) == 0);
  KEXPECT_EQ(ping->ops->poll(nullptr, ping, nullptr) & (POLLIN | POLLRDNORM), POLLIN | POLLRDNORM);
  KEXPECT_EQ(skb_queue_len(&ping->sk->receive_queue), 1u);
  sock_release(ping);
}

}  // namespace
}  // namespace zelvo
