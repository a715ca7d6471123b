// A packet from the memory reserves delivered to a sock that lives on them
// runs with the task allowed to use the reserves (what the sock does on
// receipt may need memory), and the task's own flag comes back afterwards.
#include <zelvo/ktest.h>
#include <zelvo/net/udp.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

using ktest::frame;
using ktest::LOOPBACK;

constexpr u16 PORT = 7240;
constexpr u32 LEN = 12;  // header and 4 bytes

int readies;
bool memalloc_at_ready;
void record_ready(sock*, int) {
  ++readies;
  memalloc_at_ready = (get_current()->flags & TASK_F_MEMALLOC) != 0;
}

sk_buff* udp_skb(bool reserve) {
  frame f = ktest::ipv4_frame(IPPROTO_UDP, LEN);
  udphdr uh{cpu_to_be16(1000), cpu_to_be16(PORT), cpu_to_be16(LEN), 0};  // no checksum
  memcpy(f.payload(), &uh, sizeof uh);
  sk_buff* skb = alloc_skb(f.len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f.len), f.bytes, f.len);
  skb->protocol = eth_type_trans(skb, ktest::loopback());
  skb->pfmemalloc = reserve;
  return skb;
}

KTEST(udp_reserve, task_may_use_reserves_only_while_a_reserve_packet_is_delivered) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* s = nullptr;
  KASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
  sockaddr_in a{AF_INET, cpu_to_be16(PORT), LOOPBACK, {}};
  KASSERT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sk_set_memalloc(s->sk);
  s->sk->data_ready = record_ready;

  task_struct* cur = get_current();
  const u32 saved = cur->flags;
  const struct {
    bool reserve;        // the packet came from the reserves
    bool flag_before;    // the task was already allowed them
    bool flag_at_ready;  // as the sock is told of the packet
  } cases[] = {
      {true, false, true},
      {true, true, true},
      {false, false, false},
  };
  for (const auto& c : cases) {
    readies = 0;
    memalloc_at_ready = !c.flag_at_ready;
    cur->flags = c.flag_before ? (saved | TASK_F_MEMALLOC) : (saved & ~TASK_F_MEMALLOC);
    KEXPECT_EQ(netif_receive_skb(udp_skb(c.reserve)), NET_RX_SUCCESS);
    KEXPECT_EQ(readies, 1);
    KEXPECT_EQ(memalloc_at_ready, c.flag_at_ready);
    KEXPECT_EQ((cur->flags & TASK_F_MEMALLOC) != 0, c.flag_before);
    skb_queue_purge(&s->sk->receive_queue);
  }
  cur->flags = saved;

  sk_mem_reclaim(s->sk);
  sk_clear_memalloc(s->sk);
  sock_release(s);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
