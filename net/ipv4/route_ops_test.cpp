// The route operations the network core calls on IPv4 routes: negative
// advice from a sock, the default advertised MSS, a link failure reported
// by ARP, and the neighbour entry of a route.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/socket.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

// A route of its own on lo, held once by the caller.
ipv4_route* own_route() { return rt_dst_alloc(ktest::loopback(), false, false, false); }

KTEST(route_ops, negative_advice_lets_doubtful_routes_go) {
  ktest::inet_up();
  struct advice_case {
    const char* what;
    s16 obsolete;
    u32 flags;
    u32 expires;
    bool kept;
  } cases[] = {
      {"a sound route", DST_OBSOLETE_FORCE_CHK, 0, 0, true},
      {"a dead route", DST_OBSOLETE_DEAD, 0, 0, false},
      {"a redirected route", DST_OBSOLETE_FORCE_CHK, RTCF_REDIRECTED, 0, false},
      {"a route that expires", DST_OBSOLETE_FORCE_CHK, 0, 1000, false},
  };
  for (const advice_case& c : cases) {
    socket* so = nullptr;
    KASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &so), 0);
    sock* sk = so->sk;
    ipv4_route* rt = own_route();
    KASSERT(rt != nullptr);
    rt->dst.obsolete = c.obsolete;
    rt->rt_flags = c.flags;
    rt->dst.expires = c.expires ? static_cast<u32>(jiffies) + c.expires : 0;
    sk_dst_set(sk, &rt->dst);  // the sock takes the reference
    sk->sk_tx_queue_mapping = 2;
    dst_negative_advice(sk);
    KEXPECT_EQ(sk->sk_dst_cache == &rt->dst, c.kept);
    KEXPECT_EQ(sk->sk_tx_queue_mapping, c.kept ? 2 : -1);
    sock_release(so);
  }
  rcu_barrier();
}

KTEST(route_ops, default_advmss_follows_the_device_within_bounds) {
  ktest::inet_up();
  ipv4_route* rt = own_route();
  KASSERT(rt != nullptr);
  struct { int mtu; u32 advmss; } cases[] = {{65536, 65495}, {1500, 1460}, {576, 536}, {200, 256}};
  // The MTU lo had goes back: later tests take their segment sizes from it.
  const int saved_mtu = ktest::loopback()->mtu;
  for (auto& c : cases) {
    KASSERT_EQ(ktest::set_lo_mtu(c.mtu), 0);
    KEXPECT_EQ(ipv4_dst_ops.default_advmss(&rt->dst), c.advmss);
  }
  KEXPECT_EQ(ktest::set_lo_mtu(saved_mtu), 0);
  ktest::reset_lo();
  ip_rt_put(rt);
  rcu_barrier();
}

// A packet of lo's own, holding a reference on rt.
sk_buff* packet_on(ipv4_route* rt) {
  ktest::frame f = ktest::ipv4_frame(17, 8);
  u32 len = f.len - ETH_HLEN;
  sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, len), f.bytes + ETH_HLEN, len);
  skb_reset_network_header(skb);
  skb->dev = ktest::loopback();
  dst_hold(&rt->dst);
  skb_dst_set(skb, &rt->dst);
  return skb;
}

KTEST(route_ops, a_link_failure_expires_the_route_now) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ipv4_route* rt = own_route();
  KASSERT(rt != nullptr);
  u32 now = jiffies ? static_cast<u32>(jiffies) : 1;
  // Never expiring, expiring later, expiring earlier: the last keeps its time.
  struct { u32 expires; u32 after; } cases[] = {{0, now}, {now + 10 * HZ, now}, {now - 5, now - 5}};
  for (auto& c : cases) {
    rt->dst.expires = c.expires;
    sk_buff* skb = packet_on(rt);
    KASSERT(skb != nullptr);
    // What ARP does with a packet whose next hop never answered.
    rt->dst.ops->link_failure(skb);
    kfree_skb(skb);
    KEXPECT_EQ(rt->dst.expires, c.after);
  }
  ip_rt_put(rt);
  ktest::reset_lo();
  rcu_barrier();
}

KTEST(route_ops, neigh_lookup_keys_on_the_gateway_else_the_destination) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ipv4_route* rt = own_route();
  KASSERT(rt != nullptr);
  u32 dest = htonl_c(0x7F000005);
  neighbour* n = ipv4_dst_ops.neigh_lookup(&rt->dst, nullptr, &dest);
  KASSERT(n != nullptr);
  KEXPECT_EQ(n->dev, ktest::loopback());
  neigh_release(n);
  ip_rt_put(rt);
  ktest::reset_lo();
  rcu_barrier();
}

}  // namespace
}  // namespace zelvo
