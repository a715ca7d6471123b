// Building datagrams: appended data is cut at the fragment size into
// packets whose data (but the last's) is a multiple of 8 bytes, the made
// datagram chains them, and its don't-fragment bit follows the sock's
// path-MTU mode; an oversized append fails and leaves the cork as it was.
// Appended pages are cut the same way and held by reference.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/route.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

int copy_zeros(void*, char* to, int, int len, int, sk_buff*) {
  memset(to, 0, static_cast<size_t>(len));
  return 0;
}

ipv4_route* loopback_route(flow_key* fl4) {
  flowi4_init_output(fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_UDP, 0, ktest::LOOPBACK, 0, 0, 0);
  return ip_route_output_key(&init_net, fl4);
}

KTEST(ip_append, datagram_is_cut_at_the_mtu_and_chained) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  ktest::set_lo_ufo(false);  // IP's own fragments, not one offloaded datagram
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* s = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
  sock* sk = s->sk;
  // Payloads of 3000 bytes are cut at 1500; 100 bytes fit in one packet.
  const struct {
    u8 pmtudisc;
    int payload;
    bool df;
  } cases[] = {{IP_PMTUDISC_DONT, 3000, false}, {IP_PMTUDISC_DONT, 100, false}, {IP_PMTUDISC_WANT, 3000, false},
               {IP_PMTUDISC_WANT, 100, true},   {IP_PMTUDISC_DO, 3000, true}};
  for (const auto& c : cases) {
    inet_sk(sk)->pmtudisc = c.pmtudisc;
    flow_key fl4;
    ipv4_route* rt = loopback_route(&fl4);
    KASSERT(!IS_ERR(rt));
    ip_send_params ipc{};
    int length = c.payload + 8;  // behind an 8-byte transport header
    lock_sock(sk);
    KEXPECT_EQ(ip_append_data(sk, &fl4, copy_zeros, nullptr, length, 8, &ipc, &rt, MSG_MORE), 0);
    KEXPECT(rt == nullptr);  // the cork took the route
    const u32 data[] = {1480, 1480, 48};
    u32 i = 0;
    sk_buff* skb;
    skb_queue_walk(&sk->write_queue, skb) {
      if (i < 3 && c.payload == 3000) KEXPECT_EQ(skb->len - sizeof(iphdr), data[i]);
      i++;
    }
    KEXPECT_EQ(i, c.payload == 3000 ? 3u : 1u);
    // Past the largest IP datagram: refused, the cork's length unchanged.
    KEXPECT_EQ(ip_append_data(sk, &fl4, copy_zeros, nullptr, 65535 - 20 - length + 1, 0, &ipc, &rt, MSG_MORE),
               -EMSGSIZE);
    KEXPECT_EQ(inet_sk(sk)->cork.length, length);
    skb = __ip_make_skb(sk, &fl4, &sk->write_queue, &inet_sk(sk)->cork);
    release_sock(sk);
    KASSERT(skb != nullptr);
    KEXPECT_EQ(skb->len, static_cast<u32>(length + 20));
    u32 pieces = 0;
    for (sk_buff* f = skb_shinfo(skb)->frag_list; f; f = f->next) pieces++;
    KEXPECT_EQ(pieces, i - 1);
    KEXPECT_EQ((ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF)) != 0, c.df);
    KEXPECT(inet_sk(sk)->cork.rt == nullptr);
    kfree_skb(skb);
  }
  sock_release(s);
  ktest::reset_lo();
  ktest::set_lo_mtu(65536);
}


// A corked datagram takes a page's bytes by reference, cut like copied
// data; pieces beyond the packet's page slots are refused, and so is any
// page for a device that cannot send paged data or with no datagram begun.
KTEST(ip_append, pages_join_the_datagram_by_reference) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  ktest::set_lo_ufo(false);  // IP's own fragments, not one offloaded datagram
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* s = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
  sock* sk = s->sk;
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  auto* bytes = static_cast<u8*>(page_address(pg));
  for (u32 i = 0; i < PAGE_SIZE; ++i) bytes[i] = static_cast<u8>(i * 7 + (i >> 8));
  const int refs = page_count(pg);
  flow_key fl4;
  auto begin = [&] {
    ipv4_route* rt = loopback_route(&fl4);
    ip_send_params ipc{};
    KEXPECT_EQ(ip_append_data(sk, &fl4, copy_zeros, nullptr, 8, 8, &ipc, &rt, MSG_MORE), 0);
  };
  lock_sock(sk);
  KEXPECT_EQ(ip_append_page(sk, &fl4, pg, 0, 10, 0), -EINVAL);
  begin();
  KEXPECT_EQ(ip_append_page(sk, &fl4, pg, 100, 3000, 0), 0);
  const u32 data[] = {1480, 1480, 48};
  u32 i = 0;
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) {
    if (i < 3) KEXPECT_EQ(skb->len - sizeof(iphdr), data[i]);
    i++;
  }
  KEXPECT_EQ(i, 3u);
  KEXPECT_EQ(page_count(pg), refs + 3);
  skb = __ip_make_skb(sk, &fl4, &sk->write_queue, &inet_sk(sk)->cork);
  KASSERT(skb != nullptr);
  KEXPECT_EQ(skb->len, 3028u);
  static u8 back[3000];
  KEXPECT_EQ(skb_copy_bits(skb, 28, back, 3000), 0);
  KEXPECT_EQ(memcmp(back, bytes + 100, 3000), 0);
  kfree_skb(skb);
  KEXPECT_EQ(page_count(pg), refs);

  // Separate pieces fill the 17 page slots of a packet; the next is refused
  // and the cork keeps its length.
  begin();
  for (int k = 0; k < MAX_SKB_FRAGS; ++k) KEXPECT_EQ(ip_append_page(sk, &fl4, pg, 2 * k, 1, 0), 0);
  const int length = inet_sk(sk)->cork.length;
  KEXPECT_EQ(ip_append_page(sk, &fl4, pg, 100, 1, 0), -EMSGSIZE);
  KEXPECT_EQ(inet_sk(sk)->cork.length, length);
  KEXPECT_EQ(ip_append_page(sk, &fl4, pg, 2 * MAX_SKB_FRAGS - 1, 1, 0), 0);  // continues the last piece
  ip_flush_pending_frames(sk);

  net_device* lo = ktest::loopback();
  const u64 features = lo->features;
  lo->features &= ~NETIF_F_SG;
  begin();
  KEXPECT_EQ(ip_append_page(sk, &fl4, pg, 0, 10, 0), -EOPNOTSUPP);
  ip_flush_pending_frames(sk);
  lo->features = features;
  release_sock(sk);
  KEXPECT_EQ(page_count(pg), refs);
  __free_page(pg);
  sock_release(s);
  ktest::reset_lo();
  ktest::set_lo_mtu(65536);
}

}  // namespace
}  // namespace zelvo
