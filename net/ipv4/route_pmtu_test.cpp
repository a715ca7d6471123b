// Path MTU: an ICMP fragmentation-needed report lowers the MTU of the
// routes to the destination it names, for the sock it reached and for
// every later route to that destination, and no other.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/route.h>
#include <zelvo/net/udp.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

constexpr u16 LOCAL_PORT = 0x1111, PEER_PORT = 9;
constexpr u32 PEER = htonl_c(0x7F000002), OTHER = htonl_c(0x7F000003);

socket* connected_udp(u32 peer, u16 local_port) {
  socket* s = nullptr;
  if (!KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0)) return nullptr;
  sockaddr_in a{AF_INET, cpu_to_be16(local_port), ktest::LOOPBACK, {}};
  if (local_port) KEXPECT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in b{AF_INET, cpu_to_be16(PEER_PORT), peer, {}};
  KEXPECT_EQ(kernel_connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b, 0), 0);
  return s;
}

int ip_mtu(socket* s) {
  int mtu = 0;
  u32 len = sizeof mtu;
  int err = kernel_getsockopt(s, SOL_IP, IP_MTU, &mtu, &len);
  return err ? err : mtu;
}

// A router's report that a datagram 127.0.0.1:LOCAL_PORT -> PEER:9 needs fragments.
void report_frag_needed(u16 mtu) {
  constexpr u32 quoted = sizeof(iphdr) + 8;
  ktest::frame f = ktest::ipv4_frame(IPPROTO_ICMP, sizeof(icmphdr) + quoted);
  auto* ih = reinterpret_cast<icmphdr*>(f.payload());
  ih->type = ICMP_DEST_UNREACH;
  ih->code = ICMP_FRAG_NEEDED;
  ih->un.frag.mtu = cpu_to_be16(mtu);
  auto* q = reinterpret_cast<iphdr*>(f.payload() + sizeof(icmphdr));
  q->ihl_version = 0x45;
  q->tot_len = cpu_to_be16(1600);
  q->ttl = 64;
  q->protocol = IPPROTO_UDP;
  q->saddr = ktest::LOOPBACK;
  q->daddr = PEER;
  udphdr uh{cpu_to_be16(LOCAL_PORT), cpu_to_be16(PEER_PORT), cpu_to_be16(1580), 0};
  memcpy(q + 1, &uh, sizeof uh);
  ih->checksum = csum_fold(csum_partial(f.payload(), sizeof(icmphdr) + quoted, 0));
  ktest::inject(f);
}

int send_bytes(socket* s, u32 n) {
  void* data = kzalloc(n, GFP_KERNEL);
  kvec v{data, n};
  msghdr m{};
  int sent = kernel_sendmsg(s, &m, &v, 1, n);
  kfree(data);
  return sent;
}

KTEST(route_pmtu, frag_needed_lowers_the_path_mtu) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* s = connected_udp(PEER, LOCAL_PORT);
  KASSERT(s != nullptr);
  int pmtudisc = IP_PMTUDISC_DO;
  KEXPECT_EQ(kernel_setsockopt(s, SOL_IP, IP_MTU_DISCOVER, &pmtudisc, sizeof pmtudisc), 0);
  KEXPECT_EQ(ip_mtu(s), 1500);
  const struct {
    u16 reported;
    int mtu;  // what the sock's route then says
  } cases[] = {
      {1400, 1400},
      {1600, 1400},  // above the device's MTU: ignored
      {300, 552},    // below the floor: the floor
      {1000, 1000},
      {0, 1000},  // a report without an MTU: ignored
  };
  for (const auto& c : cases) {
    report_frag_needed(c.reported);
    KEXPECT_EQ(ip_mtu(s), c.mtu);
  }
  // The reports left their error on the connected sock; the next send
  // would return it. Then don't-fragment datagrams beyond the path MTU are
  // refused.
  KEXPECT_EQ(sock_error(s->sk), -EMSGSIZE);
  KEXPECT_EQ(send_bytes(s, 1000 - 28), 1000 - 28);
  sock_error(s->sk);  // the peer's port unreachable, if it came back already
  KEXPECT_EQ(send_bytes(s, 1000 - 27), -EMSGSIZE);
  // A new route to the destination carries what was learned; one to
  // another destination over the same next hop does not.
  socket* again = connected_udp(PEER, 0);
  socket* other = connected_udp(OTHER, 0);
  KEXPECT_EQ(ip_mtu(again), 1000);
  KEXPECT_EQ(ip_mtu(other), 1500);
  sock_release(again);
  sock_release(other);
  sock_release(s);
  ktest::reset_lo();
  ktest::set_lo_mtu(65536);
}

}  // namespace
}  // namespace zelvo
