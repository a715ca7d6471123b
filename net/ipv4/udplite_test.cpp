// UDP-Lite: its place in the protocol switch, checksum coverage on receive
// (partial coverage delivered despite damage beyond it, bad coverages
// dropped and counted as UDP-Lite's), the sock's minimum receive coverage,
// and the coverage field of what it sends.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/string.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

using ktest::frame;
using ktest::LOOPBACK;

constexpr u16 PORT = 7200;
constexpr u32 LEN = 24;  // header and 16 bytes

// A UDP-Lite datagram with the given coverage field, summed over covered
// bytes (the whole datagram for 0), then damaged at byte damage_at if set.
frame lite_frame(u16 coverage, u32 damage_at = 0, bool zero_check = false) {
  frame f = ktest::ipv4_frame(IPPROTO_UDPLITE, LEN);
  u8* p = f.payload();
  udphdr uh{cpu_to_be16(1000), cpu_to_be16(PORT), cpu_to_be16(coverage), 0};
  memcpy(p, &uh, sizeof uh);
  for (u32 i = 8; i < LEN; ++i) p[i] = static_cast<u8>(i);
  u32 covered = coverage ? coverage : LEN;
  if (covered > LEN) covered = LEN;
  u16 check = csum_tcpudp_magic(LOOPBACK, LOOPBACK, LEN, IPPROTO_UDPLITE, csum_partial(p, static_cast<int>(covered), 0));
  if (!check) check = 0xFFFF;
  if (zero_check) check = 0;
  memcpy(p + 6, &check, 2);
  if (damage_at) p[damage_at] ^= 0xFF;
  return f;
}

struct lite_receiver {
  socket* sock = nullptr;
  lite_receiver() {
    sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, &sock);
    sockaddr_in a{AF_INET, cpu_to_be16(PORT), LOOPBACK, {}};
    kernel_bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~lite_receiver() { sock_release(sock); }
  u32 queued() { return skb_queue_len(&sock->sk->receive_queue); }
  void drain() { skb_queue_purge(&sock->sk->receive_queue); }
  int set(int option, int value) {
    return kernel_setsockopt(sock, IPPROTO_UDPLITE, option, &value, sizeof value);
  }
};

KTEST(udplite, datagram_switch_order) {
  ktest::inet_up();
  u16 protocols[8];
  KEXPECT_EQ(inet_protosw_list(SOCK_DGRAM, protocols, 8), 3);
  KEXPECT_EQ(protocols[0], IPPROTO_UDP);
  KEXPECT_EQ(protocols[1], IPPROTO_UDPLITE);
  KEXPECT_EQ(protocols[2], IPPROTO_ICMP);
}

KTEST(udplite, receive_coverage) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  lite_receiver rx;
  struct {
    const char* name;
    frame f;
    bool delivered;
  } cases[] = {
      {"full coverage", lite_frame(0), true},
      {"header covered, payload damaged", lite_frame(8, 20), true},
      {"full coverage, payload damaged", lite_frame(0, 20), false},
      {"coverage 4", lite_frame(4), false},
      {"coverage past the datagram", lite_frame(LEN + 4), false},
      {"zero checksum", lite_frame(0, 0, true), false},
  };
  for (auto& c : cases) {
    u32 lite_errors = udplite_statistics[UDP_MIB_INERRORS], udp_errors = udp_statistics[UDP_MIB_INERRORS];
    ktest::inject(c.f);
    KEXPECT_EQ(rx.queued(), c.delivered ? 1u : 0u);
    KEXPECT_EQ(udplite_statistics[UDP_MIB_INERRORS], lite_errors + (c.delivered ? 0 : 1));
    KEXPECT_EQ(udp_statistics[UDP_MIB_INERRORS], udp_errors);
    if (rx.queued() != (c.delivered ? 1u : 0u)) printk("case: %s\n", c.name);
    rx.drain();
  }
  // A sock wanting at least 20 covered bytes refuses 12, takes full coverage.
  KEXPECT_EQ(rx.set(UDPLITE_RECV_CSCOV, 20), 0);
  ktest::inject(lite_frame(12));
  KEXPECT_EQ(rx.queued(), 0u);
  ktest::inject(lite_frame(0));
  KEXPECT_EQ(rx.queued(), 1u);
  rx.drain();
  // Coverage 3 is raised to 8; a UDP sock has no coverage options.
  KEXPECT_EQ(rx.set(UDPLITE_SEND_CSCOV, 3), 0);
  KEXPECT_EQ(udp_sk(rx.sock->sk)->lite_send_coverage, 8);
  socket* udp;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
  int v = 8;
  KEXPECT_EQ(kernel_setsockopt(udp, SOL_UDP, UDPLITE_SEND_CSCOV, &v, sizeof v), -ENOPROTOOPT);
  sock_release(udp);
  ktest::reset_lo();
}

// What a sock with send coverage 8 sends carries 8 in its length field and
// a checksum over the header alone.
KTEST(udplite, send_coverage) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  lite_receiver rx;
  KEXPECT_EQ(rx.set(UDPLITE_SEND_CSCOV, 8), 0);
  socket* raw;
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_UDPLITE, &raw) == 0);
  char payload[40];
  memset(payload, 'x', sizeof payload);
  sockaddr_in to{AF_INET, cpu_to_be16(PORT), LOOPBACK, {}};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  kvec iov = {payload, sizeof payload};
  KEXPECT_EQ(kernel_sendmsg(rx.sock, &m, &iov, 1, sizeof payload), static_cast<int>(sizeof payload));
  sk_buff* seen = skb_dequeue(&raw->sk->receive_queue);
  KASSERT(seen != nullptr);
  const iphdr* iph = ip_hdr(seen);
  const u8* uh = seen->data + iph->ihl() * 4;
  u32 total = seen->len - iph->ihl() * 4u;
  KEXPECT_EQ(total, 48u);
  KEXPECT_EQ(uh[4] << 8 | uh[5], 8);
  KEXPECT_EQ(csum_tcpudp_magic(iph->saddr, iph->daddr, total, IPPROTO_UDPLITE, csum_partial(uh, 8, 0)), 0);
  kfree_skb(seen);
  KEXPECT_EQ(rx.queued(), 1u);  // and the receiver took it
  sock_release(raw);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
