// The route operations of IPv4 routes that the network core calls on its
// own: the advertised MSS when the route has none set, advice from a sock
// whose route seems bad, a link that could not resolve a next hop, and the
// neighbour entry a route sends through.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>

namespace zelvo {

namespace {

constexpr int METRIC_ADVMSS = 7;  // index of the advertised MSS among the metrics
constexpr u32 IPV4_MAX_ADVMSS = 65535 - 40;

}  // namespace

u32 ipv4_default_advmss(const dst_entry* dst) {
  u32 set = dst_metrics_ptr(dst)[METRIC_ADVMSS];
  if (set) return set;
  u32 mtu = dst->dev ? dst->dev->mtu : 576;
  u32 advmss = mtu > 40 ? mtu - 40 : 0;
  if (advmss < static_cast<u32>(ip_rt_min_advmss)) advmss = static_cast<u32>(ip_rt_min_advmss);
  return advmss > IPV4_MAX_ADVMSS ? IPV4_MAX_ADVMSS : advmss;
}

// IPv4 routes read their metrics from the FIB's shared array and never get
// writable ones.
u32* ipv4_cow_metrics(dst_entry*, unsigned long) {
  printk(KERN_WARNING "ipv4_cow_metrics: IPv4 routes have no writable metrics\n");
  return nullptr;
}

void ipv4_dst_ifdown(dst_entry*, net_device*, bool) {}

// A route that is already obsolete, was redirected or will expire is let
// go, so the sock looks its way up again; any other is kept.
dst_entry* ipv4_negative_advice(dst_entry* dst) {
  auto* rt = reinterpret_cast<ipv4_route*>(dst);
  if (!rt) return nullptr;
  if (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || dst->expires) {
    ip_rt_put(rt);
    return nullptr;
  }
  return dst;
}

// The next hop could not be resolved: tell the sender the host is
// unreachable and let the route expire now.
void ipv4_link_failure(sk_buff* skb) {
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
  dst_entry* dst = skb_dst(skb);
  if (!dst) return;
  u32 now = jiffies ? static_cast<u32>(jiffies) : 1;
  if (!dst->expires || static_cast<s32>(dst->expires - now) > 0) dst->expires = now;
}

neighbour* ipv4_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr) {
  auto* rt = reinterpret_cast<const ipv4_route*>(dst);
  u32 key;
  if (rt->rt_gateway) key = rt->rt_gateway;
  else if (skb) key = ip_hdr(skb)->daddr;
  else memcpy(&key, daddr, sizeof key);
  return __ipv4_neigh_lookup_create(dst->dev, key);
}

}  // namespace zelvo
