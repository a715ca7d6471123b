// IPv4 routes: the output lookup that turns a flow into a route with a
// source address and an output device, the input lookup that classifies a
// received packet, and the route records themselves. Routes are kept on
// the FIB next hop they lead through and reused while the generation
// number says they are current; routes that are not kept there sit on the
// uncached list, so a device that goes away can be taken off them.
#include "route_proc.h"

#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/panic.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inetpeer.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_secure_seq.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

atomic_t rt_genid;
list_head rt_uncached_list = {&rt_uncached_list, &rt_uncached_list};
spinlock rt_uncached_lock;
rt_cache_stat rt_stats[NR_CPUS];

void rt_stat_inc(u32 rt_cache_stat::*field) { rt_stats[smp_processor_id()].*field += 1; }

constexpr int ICMP_PKT_FILTERED = 13;

bool rt_is_expired(const ipv4_route* rt) { return rt->rt_genid != atomic_read(&rt_genid); }

dst_entry* ipv4_dst_check(dst_entry* dst, u32) {
  auto* rt = reinterpret_cast<ipv4_route*>(dst);
  if (dst->obsolete != DST_OBSOLETE_FORCE_CHK || rt_is_expired(rt)) return nullptr;
  return dst;
}

void ipv4_dst_destroy(dst_entry* dst) {
  auto* rt = reinterpret_cast<ipv4_route*>(dst);
  if (!list_empty(&rt->rt_uncached)) {
    spin_guard_bh g(&rt_uncached_lock);
    list_del(&rt->rt_uncached);
  }
}

int ip_rt_bug(sk_buff* skb) {
  printk(KERN_DEBUG "ip_rt_bug: %pI4 -> %pI4, %s\n", &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
         skb->dev ? skb->dev->name : "?");
  kfree_skb(skb);
  return 0;
}

// The input handler of unreachable routes: an ICMP unreachable to the
// source, at most error_burst / error_cost at once per source and then one
// per error_cost jiffies; a host that does not forward only counts it.
int ip_error(sk_buff* skb) {
  ipv4_route* rt = skb_rtable(skb);
  in_device* in_dev = skb->dev ? __in_dev_get_rcu(skb->dev) : nullptr;
  int err = rt ? rt->dst.error : 0;
  int code;
  if (!in_dev || !IN_DEV_FORWARD(in_dev)) {
    if (err == ENETUNREACH) ip_stats_inc(IPSTATS_MIB_INNOROUTES);
    else if (err == EHOSTUNREACH) ip_stats_inc(IPSTATS_MIB_INADDRERRORS);
    kfree_skb(skb);
    return 0;
  }
  switch (err) {
    case EHOSTUNREACH: code = ICMP_HOST_UNREACH; break;
    case ENETUNREACH:
      code = ICMP_NET_UNREACH;
      ip_stats_inc(IPSTATS_MIB_INNOROUTES);
      break;
    case EACCES: code = ICMP_PKT_FILTERED; break;
    default: kfree_skb(skb); return 0;
  }
  bool send = true;
  inet_peer_base* peers = net_ipv4_peers(dev_net(rt->dst.dev));
  if (inet_peer* peer = peers ? inet_getpeer_v4(peers, ip_hdr(skb)->saddr, 1) : nullptr) {
    u32 now = jiffies;
    u32 tokens = peer->rate_tokens + (now - peer->rate_last);
    if (tokens > static_cast<u32>(ip_rt_error_burst)) tokens = static_cast<u32>(ip_rt_error_burst);
    peer->rate_last = now;
    if (tokens >= static_cast<u32>(ip_rt_error_cost)) tokens -= static_cast<u32>(ip_rt_error_cost);
    else send = false;
    peer->rate_tokens = tokens;
    inet_putpeer(peer);
  }
  if (send) icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
  kfree_skb(skb);
  return 0;
}

}  // namespace

ipv4_route* rt_dst_alloc(net_device* dev, bool nopolicy, bool noxfrm, bool will_cache) {
  u16 flags = (will_cache ? 0 : DST_HOST | DST_NOCACHE) | (nopolicy ? DST_NOPOLICY : 0) | (noxfrm ? DST_NOXFRM : 0);
  auto* rt = reinterpret_cast<ipv4_route*>(dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, flags));
  if (!rt) return nullptr;
  rt->rt_genid = atomic_read(&rt_genid);
  rt->rt_flags = 0;
  rt->rt_type = 0;
  rt->rt_is_input = 0;
  rt->rt_uses_gateway = 0;
  rt->rt_iif = 0;
  rt->rt_gateway = 0;
  rt->rt_pmtu = 0;
  INIT_LIST_HEAD(&rt->rt_uncached);
  return rt;
}

namespace {


// ---- Routes kept on next hops -----------------------------------------------------------

// Guards the slots: a route is taken from a slot with a reference under it,
// so one replaced there gains no new holders.
spinlock rt_slot_lock;

void rt_add_uncached_list(ipv4_route* rt) {
  spin_guard_bh g(&rt_uncached_lock);
  list_add_tail(&rt->rt_uncached, &rt_uncached_list);
}

bool rt_cache_valid(const ipv4_route* rt) {
  return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

ipv4_route** output_slot(fib_nh* nh) { return &nh->nh_rth_output[smp_processor_id()]; }

// The slot's route with a reference, while it is current.
ipv4_route* rt_cached_get(ipv4_route** slot) {
  spin_guard_bh g(&rt_slot_lock);
  ipv4_route* rt = *slot;
  if (!rt_cache_valid(rt)) return nullptr;
  dst_hold(&rt->dst);
  return rt;
}

// A route that left its slot, where no lookup can reach it any more: freed
// at once when nobody holds it, else handed to the collector, which frees
// it after its last holder and moves it off a device that goes away. (Put
// on the uncached list instead, it could miss a device's unregistration
// that had already swept that list, and keep the device forever.)
void rt_free_kept(ipv4_route* rt) {
  dst_entry* dst = &rt->dst;
  if (dst->obsolete > 0) return;  // already with the collector
  if (atomic_read(&dst->__refcnt)) {
    __dst_free(dst);
    return;
  }
  if (dst_entry* child = dst_destroy(dst)) __dst_free(child);
}

// A route replaced in its slot, once code that may have found it there
// just before has left its read-side section.
void dst_rcu_free(rcu_head* head) { rt_free_kept(container_of(head, ipv4_route, dst.rcu)); }

void rt_cache_route(ipv4_route** slot, ipv4_route* rt) {
  ipv4_route* old;
  {
    spin_guard_bh g(&rt_slot_lock);
    old = *slot;
    *slot = rt;
  }
  if (old) call_rcu_sched(&old->dst.rcu, dst_rcu_free);
}

// ---- Next-hop exceptions -------------------------------------------------------------

spinlock fnhe_lock;

u32 fnhe_hashfun(u32 daddr) {
  u32 hval = daddr ^ (daddr >> 11) ^ (daddr >> 22);
  return hval & (FNHE_HASH_SIZE - 1);
}

// The chain's oldest exception, reused once a chain is full.
fib_nh_exception* fnhe_oldest(fib_nh_exception* fnhe) {
  fib_nh_exception* oldest = fnhe;
  for (; fnhe; fnhe = fnhe->fnhe_next)
    if (time_after(oldest->fnhe_stamp, fnhe->fnhe_stamp)) oldest = fnhe;
  return oldest;
}

void update_or_create_fnhe(fib_nh* nh, u32 daddr, u32 gw, u32 pmtu, u32 expires) {
  spin_guard_bh g(&fnhe_lock);
  fib_nh_exception** hash = nh->nh_exceptions;
  if (!hash) {
    hash = static_cast<fib_nh_exception**>(kzalloc(FNHE_HASH_SIZE * sizeof(*hash), GFP_ATOMIC));
    if (!hash) return;
    __atomic_store_n(&nh->nh_exceptions, hash, __ATOMIC_RELEASE);
  }
  fib_nh_exception** chain = &hash[fnhe_hashfun(daddr)];
  u32 depth = 0;
  fib_nh_exception* fnhe;
  for (fnhe = *chain; fnhe; fnhe = fnhe->fnhe_next) {
    if (fnhe->fnhe_daddr == daddr) break;
    depth++;
  }
  if (fnhe) {
    if (gw) fnhe->fnhe_gw = gw;
    if (pmtu) {
      fnhe->fnhe_pmtu = pmtu;
      fnhe->fnhe_expires = expires;
    }
  } else {
    if (depth > FNHE_RECLAIM_DEPTH) {
      fnhe = fnhe_oldest(*chain);
      rt_cache_route(&fnhe->fnhe_rth, nullptr);  // its route was for another destination
    } else {
      fnhe = static_cast<fib_nh_exception*>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
      if (!fnhe) return;
      fnhe->fnhe_next = *chain;
      __atomic_store_n(chain, fnhe, __ATOMIC_RELEASE);
    }
    fnhe->fnhe_daddr = daddr;
    fnhe->fnhe_gw = gw;
    fnhe->fnhe_pmtu = pmtu;
    fnhe->fnhe_expires = expires;
  }
  fnhe->fnhe_stamp = static_cast<u32>(jiffies);
}

// The exception the next hop keeps for daddr, or null.
fib_nh_exception* find_exception(fib_nh* nh, u32 daddr) {
  spin_guard_bh g(&fnhe_lock);
  fib_nh_exception** hash = nh->nh_exceptions;
  if (!hash) return nullptr;
  for (fib_nh_exception* fnhe = hash[fnhe_hashfun(daddr)]; fnhe; fnhe = fnhe->fnhe_next)
    if (fnhe->fnhe_daddr == daddr) return fnhe;
  return nullptr;
}

// What an exception learned goes into a new route to its destination: a
// path MTU until it expires, a gateway from a redirect. Under fnhe_lock.
void apply_exception(ipv4_route* rt, fib_nh_exception* fnhe) {
  if (fnhe->fnhe_pmtu && time_after(fnhe->fnhe_expires, static_cast<u32>(jiffies))) {
    rt->rt_pmtu = fnhe->fnhe_pmtu;
    rt->dst.expires = fnhe->fnhe_expires ? fnhe->fnhe_expires : 1;
  }
  if (fnhe->fnhe_gw) {
    rt->rt_flags |= RTCF_REDIRECTED;
    rt->rt_gateway = fnhe->fnhe_gw;
    rt->rt_uses_gateway = 1;
  }
  fnhe->fnhe_stamp = static_cast<u32>(jiffies);
}

// A route made for one packet or flow alone still takes what the next hop
// learned about its destination.
void rt_apply_exception(ipv4_route* rt, fib_nh* nh, u32 daddr) {
  fib_nh_exception* fnhe = find_exception(nh, daddr);
  if (!fnhe) return;
  spin_guard_bh g(&fnhe_lock);
  if (fnhe->fnhe_daddr == daddr) apply_exception(rt, fnhe);
}

// Binds a new output route to the exception kept for daddr, where later
// lookups find it. What the exception learned under an older generation
// is forgotten once its route is stale. False when the exception was
// taken for another destination meanwhile.
bool rt_bind_exception(ipv4_route* rt, fib_nh_exception* fnhe, u32 daddr) {
  spin_guard_bh g(&fnhe_lock);
  if (fnhe->fnhe_daddr != daddr) return false;
  ipv4_route* bound = fnhe->fnhe_rth;
  if (bound && rt_is_expired(bound)) {
    fnhe->fnhe_gw = 0;
    fnhe->fnhe_pmtu = 0;
    fnhe->fnhe_expires = 0;
  }
  apply_exception(rt, fnhe);
  if (!rt->rt_gateway) rt->rt_gateway = daddr;
  rt_cache_route(&fnhe->fnhe_rth, rt);
  return true;
}

void __ip_rt_update_pmtu(ipv4_route* rt, flow_key* fl4, u32 mtu) {
  dst_entry* dst = &rt->dst;
  if (dst->dev && mtu > dst->dev->mtu) return;
  if (mtu < static_cast<u32>(ip_rt_min_pmtu)) mtu = static_cast<u32>(ip_rt_min_pmtu);
  u32 expires = static_cast<u32>(jiffies) + static_cast<u32>(ip_rt_mtu_expires);
  if (!expires) expires = 1;
  if (rt->rt_pmtu) {
    rt->rt_pmtu = mtu;
    dst->expires = expires;
  } else {
    // Socks that cache this route look it up again and find the exception.
    dst->obsolete = DST_OBSOLETE_KILL;
  }
  fib_result res{};
  if (!fib_lookup(dev_net(dst->dev), fl4, &res) && res.fi)
    update_or_create_fnhe(FIB_RES_NH(res), fl4->daddr, 0, mtu, expires);
}

// The flow of a connected sock's own packets: its addresses (the first hop
// of its source route as destination), device, mark, TOS and protocol.
void build_sk_flow_key(flow_key* fl4, const sock* sk) {
  const inet_sock* inet = inet_sk(const_cast<sock*>(sk));
  *fl4 = flow_key{};
  fl4->out_ifindex = sk->sk_bound_dev_if;
  fl4->mark = sk->sk_mark;
  fl4->tos = RT_CONN_FLAGS(const_cast<sock*>(sk));
  fl4->proto = inet->hdrincl ? IPPROTO_RAW : static_cast<u8>(sk->sk_protocol);
  if (inet->hdrincl || inet->transparent) fl4->flags = FLOWI_FLAG_ANYSRC;
  fl4->saddr = inet->inet_saddr;
  fl4->daddr = sk->skc_daddr;
  if (inet->inet_opt && inet->inet_opt->opt.srr) fl4->daddr = inet->inet_opt->opt.faddr;
}

void ip_rt_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu) {
  auto* rt = reinterpret_cast<ipv4_route*>(dst);
  flow_key fl4{};
  if (skb) {
    const iphdr* iph = ip_hdr(skb);
    fl4.daddr = iph->daddr;
    fl4.saddr = iph->saddr;
    fl4.tos = iph->tos & 0x1E;
    if (sk) {
      fl4.out_ifindex = sk->sk_bound_dev_if;
      fl4.mark = sk->sk_mark;
    }
  } else if (sk) {
    build_sk_flow_key(&fl4, sk);
  }
  __ip_rt_update_pmtu(rt, &fl4, mtu);
}

// Whether the interface takes redirects: a forwarding one only when both
// it and "all" do, a host when either does.
bool accepts_redirects(const in_device* in_dev) {
  const bool all = ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_ACCEPT_REDIRECTS);
  const bool own = IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
  return IN_DEV_FORWARD(in_dev) ? all && own : all || own;
}

// 0 when gw is the gateway of the default route through dev, else -1.
int ip_fib_check_default(u32 gw, const net_device* dev) {
  flow_key fl{};
  fl.out_ifindex = dev->ifindex;
  fib_result res{};
  if (fib_lookup(dev_net(dev), &fl, &res) || !res.fi || res.prefixlen) return -1;
  return FIB_RES_NH(res)->nh_gw == gw && FIB_RES_DEV(res) == dev ? 0 : -1;
}

// Whether a redirect from old_gw to new_gw arriving on in_dev is believed.
bool redirect_acceptable(net* n, in_device* in_dev, u32 old_gw, u32 new_gw) {
  if (!accepts_redirects(in_dev)) return false;
  if (ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw)) return false;
  if (IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_SHARED_MEDIA)) return inet_addr_type(n, new_gw) == RTN_UNICAST;
  if (!inet_addr_onlink(in_dev, new_gw, old_gw)) return false;
  return !IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_SECURE_REDIRECTS) || ip_fib_check_default(new_gw, in_dev->dev) == 0;
}

// An ICMP redirect (its IP source the old gateway, its gateway field the
// new one) for a route: believed, it becomes an exception of the next hop
// once the new gateway is reachable; a rejected one is ignored.
void __ip_do_redirect(ipv4_route* rt, sk_buff* skb, flow_key* fl4, bool kill) {
  const icmphdr* ih = icmp_hdr(skb);
  if ((ih->code & 7) > ICMP_REDIR_HOSTTOS) return;
  const u32 old_gw = ip_hdr(skb)->saddr, new_gw = ih->un.gateway;
  in_device* in_dev = __in_dev_get_rcu(skb->dev);
  if (rt->rt_gateway != old_gw || !in_dev || new_gw == old_gw) return;
  net* n = dev_net(skb->dev);
  if (!redirect_acceptable(n, in_dev, old_gw, new_gw)) return;
  neighbour* neigh = __ipv4_neigh_lookup_create(rt->dst.dev, new_gw);
  if (IS_ERR_OR_NULL(neigh)) return;
  if (neigh->nud_state & NUD_VALID) {
    fib_result res{};
    if (!fib_lookup(n, fl4, &res) && res.fi) update_or_create_fnhe(FIB_RES_NH(res), fl4->daddr, new_gw, 0, 0);
    if (kill) rt->dst.obsolete = DST_OBSOLETE_KILL;
  } else {
    neigh->used = jiffies;
    if (!(neigh->nud_state & (NUD_REACHABLE | NUD_DELAY | NUD_PROBE | NUD_NOARP | NUD_PERMANENT)))
      __neigh_event_send(neigh, nullptr);
  }
  neigh_release(neigh);
}

// The flow of a packet given its IP header: the packet's device, mark, TOS
// and protocol, or those its sock would route it with.
void build_skb_flow_key(flow_key* fl4, const sk_buff* skb, const iphdr* iph, sock* sk) {
  *fl4 = flow_key{};
  fl4->out_ifindex = sk ? sk->sk_bound_dev_if : skb->dev->ifindex;
  fl4->mark = sk ? sk->sk_mark : skb->mark;
  fl4->tos = static_cast<u8>((sk ? inet_sk(sk)->tos : iph->tos) & 0x1E);
  fl4->proto = sk ? (inet_sk(sk)->hdrincl ? IPPROTO_RAW : static_cast<u8>(sk->sk_protocol)) : iph->protocol;
  fl4->daddr = iph->daddr;
  fl4->saddr = iph->saddr;
}

void ip_do_redirect(dst_entry* dst, sock* sk, sk_buff* skb) {
  // The redirect quotes the packet whose route it corrects.
  flow_key fl4;
  build_skb_flow_key(&fl4, skb, reinterpret_cast<const iphdr*>(skb->data), sk);
  __ip_do_redirect(reinterpret_cast<ipv4_route*>(dst), skb, &fl4, true);
}

// The flow of the packet an ICMP error quotes at the packet's data.
void build_quoted_flow_key(flow_key* fl4, const sk_buff* skb, int oif, u32 mark, u8 tos, u8 protocol, int flow_flags) {
  const auto* iph = reinterpret_cast<const iphdr*>(skb->data);
  *fl4 = flow_key{};
  fl4->out_ifindex = oif;
  fl4->mark = mark;
  fl4->tos = tos;
  fl4->proto = protocol;
  fl4->flags = static_cast<u8>(flow_flags);
  fl4->daddr = iph->daddr;
  fl4->saddr = iph->saddr;
}

// Finishes a new route: the next hop's gateway and, when slot is given,
// keeping the route there (fnhe: the slot is that exception's). A route
// that is not kept is for daddr alone.
void rt_set_nexthop(ipv4_route* rt, u32 daddr, const fib_result* res, ipv4_route** slot,
                    fib_nh_exception* fnhe = nullptr) {
  if (res && res->fi) {
    fib_nh* nh = FIB_RES_NH(*res);
    if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
      rt->rt_gateway = nh->nh_gw;
      rt->rt_uses_gateway = 1;
    }
    if (fnhe) {
      if (rt_bind_exception(rt, fnhe, daddr)) return;
      slot = nullptr;
    }
    if (!slot) rt_apply_exception(rt, nh, daddr);
  }
  if (slot && !(rt->dst.flags & DST_NOCACHE)) {
    rt_cache_route(slot, rt);
    return;
  }
  rt->dst.flags |= DST_HOST | DST_NOCACHE;
  if (!rt->rt_gateway) rt->rt_gateway = daddr;
  rt_add_uncached_list(rt);
}

bool route_localnet(const in_device* idev) { return IN_DEV_ORCONF(idev, IPV4_DEVCONF_ROUTE_LOCALNET); }

// Where an output route through the result's next hop is kept, or null
// when it is made for this flow alone: without a next hop, for a group
// this host is a member of (its copy comes back), or when the caller named
// a next hop that is not a gateway on the link. A destination the next hop
// learned something about has its route kept in that exception (*fnhe).
ipv4_route** output_slot_for(const fib_result* res, const flow_key* fl4, u32 flags, fib_nh_exception** fnhe) {
  if (!res || !res->fi) return nullptr;
  if ((flags & RTCF_MULTICAST) && (flags & RTCF_LOCAL)) return nullptr;
  fib_nh* nh = FIB_RES_NH(*res);
  *fnhe = find_exception(nh, fl4->daddr);
  if (*fnhe) return &(*fnhe)->fnhe_rth;
  if ((fl4->flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) return nullptr;
  return output_slot(nh);
}

// Builds the output route once the device, type and flags are known.
ipv4_route* __mkroute_output(const fib_result* res, const flow_key* fl4, int orig_oif, net_device* dev_out, u32 flags) {
  u16 type = res->type;
  in_device* in_dev = __in_dev_get_rcu(dev_out);
  if (!in_dev) return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));
  if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) && !route_localnet(in_dev))
    return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));
  if (ipv4_is_lbcast(fl4->daddr)) type = RTN_BROADCAST;
  else if (ipv4_is_multicast(fl4->daddr)) type = RTN_MULTICAST;
  else if (ipv4_is_zeronet(fl4->daddr)) return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));
  if (dev_out->flags & IFF_LOOPBACK) flags |= RTCF_LOCAL;
  const fib_result* nh_res = res;
  if (type == RTN_BROADCAST) {
    flags |= RTCF_BROADCAST | RTCF_LOCAL;
    nh_res = nullptr;
  } else if (type == RTN_MULTICAST) {
    // The group comes back to this host only when the device has joined it.
    flags |= RTCF_MULTICAST | RTCF_LOCAL;
    if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->proto)) flags &= ~RTCF_LOCAL;
    if (res->fi && res->prefixlen < 4) nh_res = nullptr;
  }
  fib_nh_exception* fnhe = nullptr;
  ipv4_route** slot = output_slot_for(nh_res, fl4, flags, &fnhe);
  if (slot) {
    if (ipv4_route* cached = rt_cached_get(slot)) return cached;
  }
  ipv4_route* rth = rt_dst_alloc(dev_out, IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_NOPOLICY),
                                 IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_NOXFRM), slot != nullptr);
  if (!rth) return static_cast<ipv4_route*>(ERR_PTR(-ENOBUFS));
  rth->dst.output = ip_output;
  rth->rt_flags = flags;
  rth->rt_type = type;
  rth->rt_iif = orig_oif ? orig_oif : 0;
  rt_stat_inc(&rt_cache_stat::out_slow_tot);
  if (flags & RTCF_LOCAL) {
    rth->dst.input = ip_local_deliver;
    // A real device does not bring our own group or broadcast traffic
    // back: its output loops a copy to this host.
    if ((flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && !(dev_out->flags & IFF_LOOPBACK)) {
      rth->dst.output = ip_mc_output;
      rt_stat_inc(&rt_cache_stat::out_slow_mc);
    }
  }
  rt_set_nexthop(rth, fl4->daddr, nh_res, slot, fnhe);
  return rth;
}

}  // namespace

void ip_rt_get_source(u8* addr, sk_buff* skb, ipv4_route* rt) {
  const iphdr* iph = ip_hdr(skb);
  u32 src;
  // A packet leaving through an output route (or built without one)
  // already carries this host's source address.
  if (!rt || !rt->rt_is_input) {
    src = iph->saddr;
  } else {
    flow_key fl4{};
    fl4.daddr = iph->daddr;
    fl4.saddr = iph->saddr;
    fl4.tos = iph->tos & 0x1E;
    fl4.out_ifindex = rt->dst.dev->ifindex;
    fl4.in_ifindex = skb->dev ? skb->dev->ifindex : 0;
    fl4.mark = skb->mark;
    fib_result res{};
    rcu_read_lock();
    if (!fib_lookup(dev_net(rt->dst.dev), &fl4, &res) && res.fi)
      src = fib_result_prefsrc(dev_net(rt->dst.dev), res);
    else
      src = inet_select_addr(rt->dst.dev, rt_nexthop(rt, iph->daddr), RT_SCOPE_UNIVERSE);
    rcu_read_unlock();
  }
  memcpy(addr, &src, 4);
}

// The identification of a packet to the header's destination: the next
// values of the destination's peer counter (more further ones are taken
// for the segments that follow), else of a keyed fallback.
void __ip_select_ident(iphdr* iph, ipv4_route* rt, int more) {
  inet_peer_base* peers = rt && rt->dst.dev ? net_ipv4_peers(dev_net(rt->dst.dev)) : nullptr;
  if (inet_peer* peer = peers ? inet_getpeer_v4(peers, iph->daddr, 1) : nullptr) {
    int old, next;
    do {
      old = atomic_read(&peer->ip_id_count);
      next = old + more + 1;
      if (!next) next = 1;
    } while (atomic_cmpxchg(&peer->ip_id_count, old, next) != old);
    iph->id = cpu_to_be16(static_cast<u16>(next));
    inet_putpeer(peer);
    return;
  }
  static spinlock fallback_lock;
  static u32 fallback;
  spin_guard_bh g(&fallback_lock);
  fallback = secure_ip_id(fallback ^ iph->daddr);
  iph->id = cpu_to_be16(static_cast<u16>(fallback));
}

dst_ops ipv4_dst_ops = {
    .family = 2,
    .protocol = 0x0008,  // 0x0800 in network order
    .gc_thresh = ~0u,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .ifdown = ipv4_dst_ifdown,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = __ip_local_out,
    .neigh_lookup = ipv4_neigh_lookup,
};

u32 ipv4_mtu(const dst_entry* dst) {
  auto* rt = reinterpret_cast<const ipv4_route*>(dst);
  u32 mtu = rt->rt_pmtu;
  if (!mtu || static_cast<s32>(dst->expires - jiffies) < 0) mtu = dst->dev ? dst->dev->mtu : 576;
  if (mtu > 0xFFFF) mtu = 0xFFFF;
  return mtu;
}

void rt_cache_flush(net*) { atomic_inc(&rt_genid); }

void fib_nh_free_cached_routes(fib_nh* nh) {
  for (ipv4_route*& rt : nh->nh_rth_output) {
    if (rt) rt_free_kept(rt);
    rt = nullptr;
  }
  if (nh->nh_rth_input) rt_free_kept(nh->nh_rth_input);
  nh->nh_rth_input = nullptr;
}

void fib_nh_free_exceptions(fib_nh* nh) {
  fib_nh_exception** hash = nh->nh_exceptions;
  if (!hash) return;
  for (u32 i = 0; i < FNHE_HASH_SIZE; i++) {
    while (fib_nh_exception* fnhe = hash[i]) {
      hash[i] = fnhe->fnhe_next;
      if (fnhe->fnhe_rth) rt_free_kept(fnhe->fnhe_rth);
      kfree(fnhe);
    }
  }
  kfree(hash);
  nh->nh_exceptions = nullptr;
}

void ipv4_update_pmtu(sk_buff* skb, net* n, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags) {
  const auto* iph = reinterpret_cast<const iphdr*>(skb->data);
  flow_key fl4;
  build_quoted_flow_key(&fl4, skb, oif, mark, iph->tos & 0x1E, protocol, flow_flags);
  ipv4_route* rt = __ip_route_output_key(n, &fl4);
  if (IS_ERR(rt)) return;
  __ip_rt_update_pmtu(rt, &fl4, mtu);
  ip_rt_put(rt);
}

void ipv4_sk_update_pmtu(sk_buff* skb, sock* sk, u32 mtu) {
  flow_key fl4;
  inet_sock* inet = inet_sk(sk);
  build_quoted_flow_key(&fl4, skb, sk->sk_bound_dev_if, sk->sk_mark, inet->tos & 0x1E,
                        inet->hdrincl ? IPPROTO_RAW : static_cast<u8>(sk->sk_protocol), 0);
  dst_entry* odst = sk_dst_get(sk);
  if (!odst) {
    ipv4_route* rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (IS_ERR(rt)) return;
    __ip_rt_update_pmtu(rt, &fl4, mtu);
    ip_rt_put(rt);
    return;
  }
  // The sock's own route learns the MTU; once that kills it, the sock gets
  // a new route, which carries the exception.
  auto* rt = reinterpret_cast<ipv4_route*>(odst);
  bool fresh = false;
  auto stale = [](dst_entry* d) { return d->obsolete && !d->ops->check(d, 0); };
  if (stale(odst)) {
    dst_release(odst);
    rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (IS_ERR(rt)) return;
    fresh = true;
  }
  __ip_rt_update_pmtu(rt, &fl4, mtu);
  if (stale(&rt->dst)) {
    ip_rt_put(rt);
    rt = __ip_route_output_key(sock_net(sk), &fl4);
    if (IS_ERR(rt)) return;
    fresh = true;
  }
  if (fresh) sk_dst_set(sk, &rt->dst);
  else dst_release(odst);
}

void ipv4_redirect(sk_buff* skb, net* n, int oif, u32 mark, u8 protocol, int flow_flags) {
  const auto* iph = reinterpret_cast<const iphdr*>(skb->data);
  flow_key fl4;
  build_quoted_flow_key(&fl4, skb, oif, mark, iph->tos & 0x1E, protocol, flow_flags);
  ipv4_route* rt = __ip_route_output_key(n, &fl4);
  if (IS_ERR(rt)) return;
  __ip_do_redirect(rt, skb, &fl4, false);
  ip_rt_put(rt);
}

void ipv4_sk_redirect(sk_buff* skb, sock* sk) {
  inet_sock* inet = inet_sk(sk);
  flow_key fl4;
  build_quoted_flow_key(&fl4, skb, sk->sk_bound_dev_if, sk->sk_mark, inet->tos & 0x1E,
                        inet->hdrincl ? IPPROTO_RAW : static_cast<u8>(sk->sk_protocol), 0);
  ipv4_route* rt = __ip_route_output_key(sock_net(sk), &fl4);
  if (IS_ERR(rt)) return;
  __ip_do_redirect(rt, skb, &fl4, false);
  ip_rt_put(rt);
}

void rt_flush_dev(net_device* dev) {
  net_device* lo = dev_net(dev)->loopback_dev;
  spin_guard_bh g(&rt_uncached_lock);
  ipv4_route* rt;
  list_for_each_entry(rt, &rt_uncached_list, rt_uncached) {
    if (rt->dst.dev != dev || !lo || lo == dev) continue;
    rt->dst.dev = lo;
    dev_hold(lo);
    dev_put(dev);
  }
}

ipv4_route* __ip_route_output_key(net* n, flow_key* fl4) {
  int orig_oif = fl4->out_ifindex;
  u32 flags = 0;
  net_device* dev_out = nullptr;
  fib_result res{};
  res.type = RTN_UNICAST;
  fl4->in_ifindex = 1;
  fl4->scope = (fl4->tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  fl4->tos &= IPTOS_RT_MASK;

  if (fl4->saddr) {
    if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
      return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));
    if (!fl4->out_ifindex && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
      dev_out = __ip_dev_find(n, fl4->saddr, false);
      if (!dev_out) return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));
      fl4->out_ifindex = dev_out->ifindex;
      return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
    }
    if (!(fl4->flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(n, fl4->saddr, false))
      return static_cast<ipv4_route*>(ERR_PTR(-EINVAL));
  }

  if (fl4->out_ifindex) {
    dev_out = __dev_get_by_index(n, fl4->out_ifindex);
    if (!dev_out) return static_cast<ipv4_route*>(ERR_PTR(-ENODEV));
    if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
      return static_cast<ipv4_route*>(ERR_PTR(-ENETUNREACH));
    if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr)) {
      if (!fl4->saddr) fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
      return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
    }
    if (!fl4->saddr) {
      if (ipv4_is_multicast(fl4->daddr)) fl4->saddr = inet_select_addr(dev_out, 0, fl4->scope);
      else if (!fl4->daddr) fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
    }
  }

  if (!fl4->daddr) {
    fl4->daddr = fl4->saddr;
    if (!fl4->daddr) fl4->daddr = fl4->saddr = htonl_c(0x7F000001);
    dev_out = n->loopback_dev;
    fl4->out_ifindex = dev_out->ifindex;
    res.type = RTN_LOCAL;
    flags |= RTCF_LOCAL;
    return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
  }

  if (fib_lookup(n, fl4, &res)) {
    res.fi = nullptr;
    res.table = nullptr;
    if (fl4->out_ifindex) {
      if (!fl4->saddr) fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
      res.type = RTN_UNICAST;
      return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
    }
    return static_cast<ipv4_route*>(ERR_PTR(-ENETUNREACH));
  }

  if (res.type == RTN_LOCAL) {
    if (!fl4->saddr) fl4->saddr = res.fi->fib_prefsrc ? res.fi->fib_prefsrc : fl4->daddr;
    dev_out = n->loopback_dev;
    fl4->out_ifindex = dev_out->ifindex;
    flags |= RTCF_LOCAL;
    return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
  }

  // Several default routes: one whose gateway still answers is preferred.
  if (!res.prefixlen && res.table && res.table->tb_num_default > 1 && res.type == RTN_UNICAST && !fl4->out_ifindex)
    fib_select_default(&res);
  dev_out = FIB_RES_DEV(res);
  if (!dev_out) return static_cast<ipv4_route*>(ERR_PTR(-ENETUNREACH));
  if (!fl4->saddr) fl4->saddr = fib_result_prefsrc(n, res);
  fl4->out_ifindex = dev_out->ifindex;
  return __mkroute_output(&res, fl4, orig_oif, dev_out, flags);
}

ipv4_route* ip_route_output_flow(net* n, flow_key* fl4, sock* sk) {
  ipv4_route* rt = __ip_route_output_key(n, fl4);
  if (IS_ERR(rt)) return rt;
  if (fl4->proto)
    rt = reinterpret_cast<ipv4_route*>(xfrm_lookup(n, &rt->dst, fl4, sk, 0));
  return rt;
}

// A packet forwarded back out of the device it came in by: its sender is
// told the better next hop, at most ip_rt_redirect_number times in a row,
// each after twice the wait of the one before, and again only after
// ip_rt_redirect_silence without such packets.
void ip_rt_send_redirect(sk_buff* skb) {
  ipv4_route* rt = skb_rtable(skb);
  in_device* in_dev = __in_dev_get_rcu(rt->dst.dev);
  if (!in_dev || !IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_SEND_REDIRECTS)) return;
  const u32 gw = rt->rt_gateway ? rt->rt_gateway : ip_hdr(skb)->daddr;
  inet_peer_base* peers = net_ipv4_peers(dev_net(rt->dst.dev));
  inet_peer* peer = peers ? inet_getpeer_v4(peers, ip_hdr(skb)->saddr, 1) : nullptr;
  if (!peer) {
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, be32_to_cpu(gw));
    return;
  }
  const u32 now = static_cast<u32>(jiffies);
  if (time_after(now, peer->rate_last + static_cast<u32>(ip_rt_redirect_silence))) peer->rate_tokens = 0;
  if (peer->rate_tokens >= static_cast<u32>(ip_rt_redirect_number)) {
    peer->rate_last = now;
  } else if (peer->rate_tokens == 0 ||
             time_after(now, peer->rate_last + (static_cast<u32>(ip_rt_redirect_load) << peer->rate_tokens))) {
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, be32_to_cpu(gw));
    peer->rate_last = now;
    peer->rate_tokens++;
  }
  inet_putpeer(peer);
}

namespace {

// Whether a packet forwarded back out of the device it came in by may
// draw a redirect: the sender is on-link and the device sends redirects.
bool may_redirect(in_device* in_dev, in_device* out_dev, int validated, u32 saddr, u32 gw) {
  if (out_dev != in_dev || validated != 1 || !IN_DEV_ORCONF(out_dev, IPV4_DEVCONF_SEND_REDIRECTS)) return false;
  return IN_DEV_ORCONF(out_dev, IPV4_DEVCONF_SHARED_MEDIA) || inet_addr_onlink(out_dev, saddr, gw);
}

// The route of a packet this host forwards. -EXDEV (with the counter
// left to the caller) when the source fails validation.
int mkroute_forward(sk_buff* skb, const fib_result* res, in_device* in_dev, u32 daddr, u32 saddr, u8 tos) {
  net_device* out = FIB_RES_DEV(*res);
  in_device* out_dev = out ? __in_dev_get_rcu(out) : nullptr;
  if (!out_dev) {
    printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
    return -EINVAL;
  }
  int validated = fib_validate_source(skb, saddr, daddr, tos, FIB_RES_NH(*res)->nh_oif, in_dev->dev, in_dev, nullptr);
  if (validated < 0) return -EXDEV;
  u32 flags = 0;
  if (may_redirect(in_dev, out_dev, validated, saddr, FIB_RES_NH(*res)->nh_gw)) flags |= RTCF_DOREDIRECT;
  if (skb->protocol != 0x0008 && out_dev == in_dev && !IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN))
    return -EINVAL;
  // A route that draws redirects, or one to a destination the next hop
  // learned something about, is made for this packet alone.
  fib_nh* nh = FIB_RES_NH(*res);
  ipv4_route** slot = flags || find_exception(nh, daddr) ? nullptr : &nh->nh_rth_input;
  if (slot) {
    if (ipv4_route* cached = rt_cached_get(slot)) {
      skb_dst_set(skb, &cached->dst);
      return 0;
    }
  }
  ipv4_route* rth = rt_dst_alloc(out, IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_NOPOLICY),
                                 IN_DEV_CONF_GET(out_dev, IPV4_DEVCONF_NOXFRM), slot != nullptr);
  if (!rth) return -ENOBUFS;
  rth->dst.input = ip_forward;
  rth->dst.output = ip_output;
  rth->rt_flags = flags;
  rth->rt_type = res->type;
  rth->rt_is_input = 1;
  rt_set_nexthop(rth, daddr, res, slot);
  skb_dst_set(skb, &rth->dst);
  return 0;
}

}  // namespace

int ip_route_input_noref(sk_buff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev) {
  in_device* in_dev = __in_dev_get_rcu(dev);
  net* n = dev_net(dev);
  if (!in_dev) return -EINVAL;
  u32 flags = 0;
  int err = -EINVAL;
  fib_result res{};
  u16 type;

  if (ipv4_is_multicast(daddr)) {
    // Only groups the device has joined are taken in.
    if (!ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol)) return -EINVAL;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != 0x0008) return -EINVAL;
    flags = RTCF_MULTICAST | RTCF_LOCAL;
    type = RTN_MULTICAST;
    rt_stat_inc(&rt_cache_stat::in_slow_mc);
    goto local_input;
  }
  if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) goto martian_source;
  if (ipv4_is_lbcast(daddr) || (!saddr && !daddr)) goto brd_input;
  if (ipv4_is_zeronet(saddr)) goto martian_source;
  if (ipv4_is_zeronet(daddr)) goto martian_destination;
  if (ipv4_is_loopback(daddr) && !route_localnet(in_dev) && !(dev->flags & IFF_LOOPBACK)) goto martian_destination;
  if (ipv4_is_loopback(saddr) && !route_localnet(in_dev) && !(dev->flags & IFF_LOOPBACK)) goto martian_source;

  {
    flow_key fl{};
    fl.in_ifindex = dev->ifindex;
    fl.mark = skb->mark;
    fl.tos = tos;
    fl.daddr = daddr;
    fl.saddr = saddr;
    if (fib_lookup(n, &fl, &res)) {
      rt_stat_inc(&rt_cache_stat::in_no_route);
      type = RTN_UNREACHABLE;
      err = -ENETUNREACH;
      res.fi = nullptr;
      goto local_input;
    }
  }
  rt_stat_inc(&rt_cache_stat::in_slow_tot);
  if (res.type == RTN_BROADCAST) goto brd_input;
  if (res.type == RTN_LOCAL) {
    err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, nullptr);
    if (err < 0) goto martian_source;
    type = RTN_LOCAL;
    goto local_input;
  }
  if (!IN_DEV_FORWARD(in_dev)) {
    // A host that does not forward has no route for another host.
    type = RTN_UNREACHABLE;
    err = 0;
    goto local_input;
  }
  if (res.type != RTN_UNICAST) goto martian_destination;
  err = mkroute_forward(skb, &res, in_dev, daddr, saddr, tos);
  if (err == -EXDEV) goto martian_source;
  return err;

brd_input:
  if (skb->protocol != 0x0008) return -EINVAL;
  if (!ipv4_is_zeronet(saddr)) {
    err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, nullptr);
    if (err < 0) goto martian_source;
  }
  flags |= RTCF_BROADCAST;
  type = RTN_BROADCAST;
  rt_stat_inc(&rt_cache_stat::in_brd);

local_input: {
  // Kept on the next hop of the route that was found.
  ipv4_route** slot = res.fi ? &FIB_RES_NH(res)->nh_rth_input : nullptr;
  if (slot) {
    if (ipv4_route* cached = rt_cached_get(slot)) {
      skb_dst_set(skb, &cached->dst);
      return 0;
    }
  }
  net_device* lo = n->loopback_dev;
  ipv4_route* rth = rt_dst_alloc(lo, IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_NOPOLICY), false, slot != nullptr);
  if (!rth) return -ENOBUFS;
  rth->dst.input = ip_local_deliver;
  rth->dst.output = ip_rt_bug;
  rth->rt_flags = flags | RTCF_LOCAL;
  rth->rt_type = type;
  rth->rt_is_input = 1;
  if (type == RTN_UNREACHABLE) {
    rth->dst.input = ip_error;
    rth->dst.error = -err;
    rth->rt_flags &= ~RTCF_LOCAL;
  }
  if (slot) rt_cache_route(slot, rth);
  else rt_add_uncached_list(rth);
  skb_dst_set(skb, &rth->dst);
  return 0;
}

martian_destination:
  rt_stat_inc(&rt_cache_stat::in_martian_dst);
  return -EINVAL;

martian_source:
  rt_stat_inc(&rt_cache_stat::in_martian_src);
  return err < 0 && err != -EINVAL ? err : -EINVAL;
}

const rt_cache_stat* rt_cpu_stat(int cpu) { return &rt_stats[cpu]; }

int ip_rt_init() {
  static bool done;
  if (done) return 0;
  done = true;
  ipv4_dst_ops.kmem_cachep = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ipv4_dst_ops.kmem_cachep) panic("IP: failed to allocate ip_dst_cache\n");
  devinet_init();
  inet_peers_init();
  ip_fib_init();
  xfrm_init();
  xfrm4_init();
  return 0;
}

}  // namespace zelvo
