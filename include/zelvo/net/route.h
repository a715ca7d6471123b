// IPv4 routes: the flow key of a lookup, the route record a lookup yields
// (a destination entry with the IPv4 result), and the output and input
// lookups.
#pragma once

#include <zelvo/err.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/ip.h>
#include <zelvo/types.h>

namespace zelvo {

struct net;
struct net_device;
struct sock;
struct in_device;

// Flow flags.
inline constexpr u8 FLOWI_FLAG_ANYSRC = 0x01, FLOWI_FLAG_CAN_SLEEP = 0x02, FLOWI_FLAG_KNOWN_NH = 0x04;

// Route scopes and types.
enum : u8 { RT_SCOPE_UNIVERSE = 0, RT_SCOPE_SITE = 200, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254, RT_SCOPE_NOWHERE = 255 };
enum : u8 {
  RTN_UNSPEC = 0,
  RTN_UNICAST,
  RTN_LOCAL,
  RTN_BROADCAST,
  RTN_ANYCAST,
  RTN_MULTICAST,
  RTN_BLACKHOLE,
  RTN_UNREACHABLE,
  RTN_PROHIBIT,
  RTN_THROW,
  RTN_NAT,
  RTN_XRESOLVE,
  __RTN_MAX,
};
inline constexpr u8 RTN_MAX = __RTN_MAX - 1;

// Route flags of the IPv4 route record.
inline constexpr u32 RTCF_NOTIFY = 0x00010000, RTCF_REDIRECTED = 0x00040000, RTCF_DOREDIRECT = 0x01000000,
                     RTCF_BROADCAST = 0x10000000, RTCF_MULTICAST = 0x20000000, RTCF_LOCAL = 0x80000000;
// TOS bits a route lookup keeps, and the on-link request bit.
inline constexpr u8 IPTOS_RT_MASK = 0x1C, RTO_ONLINK = 0x01;
// The queueing priority of each TOS class (TOS bits 1 to 4).
inline constexpr u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
inline u32 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos & 0x1E) >> 1]; }

struct flow_key {
  s32 out_ifindex;
  s32 in_ifindex;
  u32 mark;
  u8 tos;
  u8 scope;
  u8 proto;
  u8 flags;
  u32 secid;
  u32 saddr;
  u32 daddr;
  u16 dest_port;  // or the ICMP type and code
  u16 source_port;
};

struct ipv4_route {
  dst_entry dst;
  s32 rt_genid;
  u32 rt_flags;
  u16 rt_type;
  u8 rt_is_input;
  u8 rt_uses_gateway;
  s32 rt_iif;
  u32 rt_gateway;
  u32 rt_pmtu;
  list_head rt_uncached;
};
// The address the packet goes to on the link: the gateway, or for a route
// shared by every destination behind a next hop without one, the packet's
// destination itself.
inline u32 rt_nexthop(const ipv4_route* rt, u32 daddr) { return rt->rt_gateway ? rt->rt_gateway : daddr; }
inline ipv4_route* skb_rtable(const sk_buff* skb) { return reinterpret_cast<ipv4_route*>(skb_dst(skb)); }
inline void ip_rt_put(ipv4_route* rt) {
  if (rt) dst_release(&rt->dst);
}

extern dst_ops ipv4_dst_ops;
// A new route on dev with one reference; will_cache false makes it one
// that its last release destroys.
ipv4_route* rt_dst_alloc(net_device* dev, bool nopolicy, bool noxfrm, bool will_cache);

// Output lookup: the route with a reference, or an error pointer
// (EINVAL, ENODEV, ENETUNREACH, ENOBUFS). Fills in the key's source address
// and output interface.
ipv4_route* __ip_route_output_key(net* n, flow_key* fl4);
inline ipv4_route* ip_route_output_key(net* n, flow_key* fl4) { return __ip_route_output_key(n, fl4); }
// The output lookup followed by the IPsec lookup when the key names a protocol.
ipv4_route* ip_route_output_flow(net* n, flow_key* fl4, sock* sk);
// Input lookup: attaches a route to the received packet; 0 or an error.
int ip_route_input_noref(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev);
// A copy of the route (its reference dropped) that discards every packet
// sent or received through it, or ERR_PTR(-ENOMEM).
dst_entry* ipv4_blackhole_route(net* n, dst_entry* dst_orig);
// Invalidates every route of the namespace.
void rt_cache_flush(net* n);
// An ICMP redirect (the quoted header at the packet's data) applied to the
// route of the quoted flow, without or with a sock.
void ipv4_redirect(sk_buff* skb, net* n, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_redirect(sk_buff* skb, sock* sk);
// The 4-byte address of this host that the packet's IP options record, into
// addr: the packet's own source on an output route, else the source this
// host would use towards the packet's destination.
void ip_rt_get_source(u8* addr, sk_buff* skb, ipv4_route* rt);
// Tells the sender of a packet forwarded back out of its input device the
// better next hop (rate-limited per sender).
void ip_rt_send_redirect(sk_buff* skb);
// A device's multicast membership or source filter changed.
void ip_rt_multicast_event(in_device* in_dev);
// Moves routes off a device that goes away.
void rt_flush_dev(net_device* dev);
// Path MTU from an ICMP fragmentation-needed report whose quoted IP header
// starts at the packet's data: recorded for the destination, so that later
// routes to it carry the smaller MTU.
void ipv4_update_pmtu(sk_buff* skb, net* n, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
// The same for a datagram sock, whose cached route learns it too.
void ipv4_sk_update_pmtu(sk_buff* skb, sock* sk, u32 mtu);
// The route layer's tunables (net.ipv4.route); times in jiffies.
extern int ip_rt_max_size, ip_rt_gc_min_interval, ip_rt_gc_timeout, ip_rt_gc_interval, ip_rt_redirect_number,
    ip_rt_redirect_load, ip_rt_redirect_silence, ip_rt_error_cost, ip_rt_error_burst, ip_rt_gc_elasticity,
    ip_rt_mtu_expires, ip_rt_min_pmtu, ip_rt_min_advmss;
// The MTU to send with over a route.
u32 ipv4_mtu(const dst_entry* dst);
// The other route operations of IPv4 routes.
u32 ipv4_default_advmss(const dst_entry* dst);
u32* ipv4_cow_metrics(dst_entry* dst, unsigned long old);
void ipv4_dst_ifdown(dst_entry* dst, net_device* dev, bool unregister);
dst_entry* ipv4_negative_advice(dst_entry* dst);
void ipv4_link_failure(sk_buff* skb);
neighbour* ipv4_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr);
int ip_rt_init();
// Fills a flow key as the senders do.
inline void flowi4_init_output(flow_key* fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto, u8 flags, u32 daddr,
                               u32 saddr, u16 dport, u16 sport) {
  *fl4 = flow_key{};
  fl4->out_ifindex = oif;
  fl4->mark = mark;
  fl4->tos = tos;
  fl4->scope = scope;
  fl4->proto = proto;
  fl4->flags = flags;
  fl4->daddr = daddr;
  fl4->saddr = saddr;
  fl4->dest_port = dport;
  fl4->source_port = sport;
}

// The routing statistics of this CPU (in_slow_tot ... out_hlist_search).
struct rt_cache_stat {
  u32 in_hit, in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src, out_hit, out_slow_tot,
      out_slow_mc, gc_total, gc_ignored, gc_goal_miss, gc_dst_overflow, in_hlist_search, out_hlist_search;
};

// Fills the identification of an IP header from its destination's peer
// counter, reserving more further values.
void __ip_select_ident(iphdr* iph, ipv4_route* rt, int more);

}  // namespace zelvo
