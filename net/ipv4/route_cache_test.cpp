// Routes kept on next hops: reused by later lookups through the same next
// hop until the generation moves, kept apart for a destination the next
// hop learned something about, and freed with their next hop.
#include <zelvo/bottom_half.h>
#include <zelvo/ktest.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>

#include "../core/dst_internal.h"
#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

constexpr u32 PEER = htonl_c(0x7F000002), OTHER = htonl_c(0x7F000003);

ipv4_route* output_route(u32 daddr) {
  flow_key fl{};
  fl.daddr = daddr;
  ipv4_route* rt = ip_route_output_key(&init_net, &fl);
  return IS_ERR(rt) ? nullptr : rt;
}

// An output route to daddr, put back at once: only its identity counts.
const void* output_identity(u32 daddr) {
  ipv4_route* rt = output_route(daddr);
  ip_rt_put(rt);
  return rt;
}

ipv4_route* input_route(u32 saddr, u32 daddr) {
  ktest::frame f = ktest::ipv4_frame(IPPROTO_UDP, 8);
  sk_buff* skb = alloc_skb(f.len, GFP_KERNEL);
  skb_put(skb, f.len);
  memcpy(skb->data, f.bytes, f.len);
  skb_pull(skb, ETH_HLEN);
  skb_reset_network_header(skb);
  skb->protocol = 0x0008;
  rcu_read_lock();
  int err = ip_route_input_noref(skb, daddr, saddr, 0, ktest::loopback());
  rcu_read_unlock();
  ipv4_route* rt = err ? nullptr : skb_rtable(skb);
  if (rt) dst_hold(&rt->dst);
  kfree_skb(skb);
  return rt;
}

KTEST(route_cache, lookups_through_one_next_hop_share_a_route) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  // Output routes are kept per CPU: the lookups stay on one.
  local_bh_disable();
  const void* first = output_identity(PEER);
  const void* again = output_identity(PEER);
  const void* other = output_identity(OTHER);
  local_bh_enable();
  KASSERT(first);
  KEXPECT(again == first);
  KEXPECT(other == first);  // the same next hop

  ipv4_route* in = input_route(PEER, ktest::LOOPBACK);
  KASSERT(in);
  ipv4_route* in_again = input_route(OTHER, ktest::LOOPBACK);
  KEXPECT(in_again == in);
  ip_rt_put(in_again);

  // A new generation: the kept routes are stale and replaced.
  rt_cache_flush(&init_net);
  KEXPECT(output_identity(PEER) != first);
  ipv4_route* in_new = input_route(PEER, ktest::LOOPBACK);
  KEXPECT(in_new != in);
  KEXPECT(in->dst.ops->check(&in->dst, 0) == nullptr);
  ip_rt_put(in_new);
  ip_rt_put(in);
  ktest::reset_lo();
}

// A path MTU learned for one destination gives it a route of its own,
// kept with what was learned and reused; the others keep sharing theirs.
KTEST(route_cache, destination_with_an_exception_gets_its_own_route) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  const void* before = output_identity(PEER);
  // What a router's fragmentation-needed report quotes: our datagram to PEER.
  sk_buff* quoted = alloc_skb(sizeof(iphdr), GFP_KERNEL);
  auto* iph = reinterpret_cast<iphdr*>(skb_put(quoted, sizeof(iphdr)));
  *iph = iphdr{};
  iph->ihl_version = 0x45;
  iph->saddr = ktest::LOOPBACK;
  iph->daddr = PEER;
  ipv4_update_pmtu(quoted, &init_net, 1200, 0, 0, IPPROTO_UDP, 0);
  kfree_skb(quoted);

  ipv4_route* own = output_route(PEER);
  ipv4_route* own_again = output_route(PEER);
  KASSERT(own && own_again);
  KEXPECT(own == own_again);
  KEXPECT_EQ(ipv4_mtu(&own->dst), 1200u);
  local_bh_disable();
  const void* shared = output_identity(OTHER);
  const void* shared_again = output_identity(OTHER);
  local_bh_enable();
  KEXPECT(shared_again == shared);
  KEXPECT(shared != own);
  KEXPECT(shared != before);  // the report killed the route it went through
  // A new generation replaces the kept route, and what the exception
  // learned under the old one is forgotten.
  rt_cache_flush(&init_net);
  ipv4_route* renewed = output_route(PEER);
  KASSERT(renewed);
  KEXPECT(renewed != own);
  KEXPECT_EQ(ipv4_mtu(&renewed->dst), 1500u);
  ip_rt_put(renewed);
  ip_rt_put(own);
  ip_rt_put(own_again);
  ktest::reset_lo();
  ktest::set_lo_mtu(65536);
}

// Routes kept on a next hop go when its routes go; none is left behind.
KTEST(route_cache, kept_routes_go_with_their_next_hop) {
  ktest::inet_up();
  rcu_barrier();
  rcu_barrier_sched();
  rcu_barrier();
  const int before = atomic_read(&ipv4_dst_ops.entries);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ipv4_route* held = output_route(PEER);  // a holder outlives the next hop
  KASSERT(held);
  ip_rt_put(input_route(PEER, ktest::LOOPBACK));
  ktest::reset_lo();
  KEXPECT(held->dst.ops->check(&held->dst, 0) == nullptr);
  ip_rt_put(held);
  rcu_barrier_sched();
  rcu_barrier();
  dst_gc_run_now();
  // Other tests' routes may go meanwhile; none of these may stay.
  KEXPECT(atomic_read(&ipv4_dst_ops.entries) <= before);
}

// A device whose next hops keep routes goes away at once, even while a
// holder keeps one of them: the held route moves to the loopback device
// and is no longer valid; the unregistration does not wait for it.
KTEST(route_cache, device_leaves_while_its_kept_route_is_held) {
  net_device* nic = ktest::add_inet_nic(21);
  const u32 peer = ktest::nic_addr(21, 2);
  local_bh_disable();
  ipv4_route* held = output_route(peer);
  const void* again = output_identity(peer);
  local_bh_enable();
  KASSERT(held);
  KEXPECT(again == held);  // kept on the subnet's next hop
  KEXPECT(held->dst.dev == nic);
  ktest::drop_inet_nic(nic);  // would wait forever for the held route
  KEXPECT(held->dst.dev == init_net.loopback_dev);
  KEXPECT(held->dst.ops->check(&held->dst, 0) == nullptr);
  ip_rt_put(held);
  dst_gc_run_now();
}

}  // namespace
}  // namespace zelvo
