// Packets handed to a sock's backlog hook, directly or replayed when its
// owner releases it: reserve packets only for socks allowed the reserves,
// with the task allowed them during the hook; and the destructor that drops
// an early-demultiplexed packet's sock reference.
#include <zelvo/ktest.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

int hook_calls;
bool hook_saw_reserves;  // the task could use the reserves in the last call

int recording_backlog_rcv(sock*, sk_buff* skb) {
  ++hook_calls;
  hook_saw_reserves = (get_current()->flags & TASK_F_MEMALLOC) != 0;
  kfree_skb(skb);
  return 0;
}

proto plain_proto = [] {
  proto p = {};
  p.obj_size = sizeof(sock);
  return p;
}();

sock* new_backlog_sock(bool memalloc) {
  sock* sk = sk_alloc(&init_net, 99, GFP_KERNEL, &plain_proto);
  if (!sk) return nullptr;
  sock_init_data(nullptr, sk);
  sock_set_flag(sk, SOCK_DEAD);
  sk->sk_backlog_rcv = recording_backlog_rcv;
  if (memalloc) sk_set_memalloc(sk);
  return sk;
}

sk_buff* packet(bool reserve) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  if (skb) {
    skb_put(skb, 20);
    skb->pfmemalloc = reserve;
  }
  return skb;
}

KTEST(sock_backlog, reserve_packets_reach_only_reserve_socks) {
  ktest::net_up();
  const struct {
    bool memalloc_sock, reserve_packet, owned;
    int calls;  // hook calls: 0 when the packet is refused
    bool saw_reserves;
  } cases[] = {
      {false, false, false, 1, false}, {false, true, false, 0, false}, {true, false, false, 1, false},
      {true, true, false, 1, true},    {false, true, true, 0, false},  {true, true, true, 1, true},
  };
  for (const auto& c : cases) {
    sock* sk = new_backlog_sock(c.memalloc_sock);
    // A second sock allowed the reserves keeps the reserve path live for
    // the plain ones.
    sock* keeper = new_backlog_sock(true);
    KASSERT(sk && keeper);
    hook_calls = 0;
    hook_saw_reserves = false;
    int drops = atomic_read(&sk->sk_drops);
    if (c.owned) lock_sock(sk);
    sock_hold(sk);  // the receive consumes one reference
    sk_receive_skb(sk, packet(c.reserve_packet), 0);
    if (c.owned) {
      KEXPECT_EQ(hook_calls, 0);  // waits on the backlog
      release_sock(sk);
    }
    KEXPECT_EQ(hook_calls, c.calls);
    KEXPECT_EQ(hook_saw_reserves, c.saw_reserves);
    KEXPECT_EQ(get_current()->flags & TASK_F_MEMALLOC, 0u);
    KEXPECT_EQ(atomic_read(&sk->sk_drops), drops);  // a refusal is no queue overflow
    KEXPECT_EQ(atomic_read(&sk->sk_refcnt), 1);
    if (c.memalloc_sock) sk_clear_memalloc(sk);
    sk_clear_memalloc(keeper);
    sk_free(sk);
    sk_free(keeper);
  }
}

KTEST(sock_backlog, edemux_destructor_drops_the_sock_reference) {
  ktest::net_up();
  sock* sk = new_backlog_sock(false);
  KASSERT(sk);
  sk_buff* skb = packet(false);
  KASSERT(skb);
  sock_hold(sk);
  skb->sk = sk;
  skb->destructor = sock_edemux;
  KEXPECT_EQ(atomic_read(&sk->sk_refcnt), 2);
  kfree_skb(skb);
  KEXPECT_EQ(atomic_read(&sk->sk_refcnt), 1);
  sk_free(sk);
}

// A TIME_WAIT sock has its own reference count, not a full sock's.
KTEST(sock_backlog, edemux_destructor_drops_a_time_wait_reference) {
  ktest::net_up();
  proto inet_proto = plain_proto;
  inet_proto.obj_size = sizeof(inet_sock);
  sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &inet_proto);
  KASSERT(sk);
  tw_sock* tw = inet_twsk_alloc(sk, TCP_TIME_WAIT);
  KASSERT(tw);
  atomic_set(&tw->tw_refcnt, 2);
  for (int refs = 1; refs >= 0; --refs) {
    sk_buff* skb = packet(false);
    KASSERT(skb);
    skb->sk = reinterpret_cast<sock*>(tw);
    skb->destructor = sock_edemux;
    kfree_skb(skb);
    // The last reference frees the mini sock as one: a full sock's free
    // would read past it.
    if (refs) KEXPECT_EQ(atomic_read(&tw->tw_refcnt), refs);
  }
  sk_free(sk);
}

}  // namespace
}  // namespace zelvo
