// Sending the segments of connection socks: a finished transport packet
// gets its route (the packet's own, the sock's cached one, or a lookup)
// and its IP header with the sock's options, and leaves through
// ip_local_out. Listening socks send their SYN-ACKs the same way over the
// route of the request.
#include <zelvo/errno.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Pushes and fills an IP header of 20 bytes plus the options' length in
// front of the packet, all but the identification and the options.
iphdr* push_header(sk_buff* skb, sock* sk, const ip_options* opt, bool df, int ttl, u32 saddr, u32 daddr) {
  u32 optlen = opt ? opt->optlen : 0;
  auto* iph = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr) + optlen));
  skb_reset_network_header(skb);
  memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  iph->ihl_version = static_cast<u8>(0x45 + optlen / 4);
  iph->tos = inet_sk(sk)->tos;
  iph->frag_off = df ? cpu_to_be16(IP_DF) : 0;
  iph->ttl = static_cast<u8>(ttl);
  iph->protocol = static_cast<u8>(sk->sk_protocol);
  iph->saddr = saddr;
  iph->daddr = daddr;
  iph->id = 0;
  iph->check = 0;
  return iph;
}

// The route of a connection sock: the cached one while it is valid, else
// a lookup for the sock's flow (to the first hop of a source route), which
// the sock then caches. Null when there is none.
ipv4_route* sock_route(sock* sk, flow_key* fl4, const ip_options* opt) {
  if (auto* rt = reinterpret_cast<ipv4_route*>(__sk_dst_check(sk, 0))) return rt;
  inet_sock* inet = inet_sk(sk);
  u32 daddr = opt && opt->srr ? opt->faddr : inet_daddr(sk);
  u8 flags = inet->transparent || inet->hdrincl ? FLOWI_FLAG_ANYSRC : 0;
  flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE,
                     static_cast<u8>(sk->sk_protocol), flags, daddr, inet->inet_saddr, inet_dport(sk),
                     inet->inet_sport);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), fl4, sk);
  if (IS_ERR(rt)) return nullptr;
  sk_setup_caps(sk, &rt->dst);  // the sock takes the lookup's reference
  return rt;
}

}  // namespace

int ip_queue_xmit(sock* sk, sk_buff* skb, flow_key* fl4) {
  inet_sock* inet = inet_sk(sk);
  // The options change only under the sock's lock, which the caller holds.
  const ip_options* opt = inet->inet_opt ? &inet->inet_opt->opt : nullptr;
  // The packet may carry the sock's route without a reference: the route
  // stays until a grace period after the sock drops it.
  rcu_read_lock();
  ipv4_route* rt = skb_rtable(skb);
  if (!rt) {
    rt = sock_route(sk, fl4, opt);
    if (rt) skb_dst_set_noref(skb, &rt->dst);
  }
  // A strict source route cannot pass a gateway.
  if (!rt || (opt && opt->is_strictroute && rt->rt_uses_gateway)) {
    rcu_read_unlock();
    ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
  }
  iphdr* iph = push_header(skb, sk, opt, ip_dont_fragment(sk, rt), ip_select_ttl(sk, rt), fl4->saddr, fl4->daddr);
  if (opt && opt->optlen) ip_options_build(skb, opt, inet_daddr(sk), rt, false);
  int segs = skb_shinfo(skb)->gso_segs;
  ip_select_ident(iph, rt, sk, segs > 1 ? segs - 1 : 0);
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  int res = ip_local_out(skb);
  rcu_read_unlock();
  return res;
}

int ip_build_and_send_pkt(sk_buff* skb, sock* sk, u32 saddr, u32 daddr, const ip_options* opt) {
  ipv4_route* rt = skb_rtable(skb);
  // A source route sends the packet to its first hop; the option carries
  // the final destination.
  u32 first_hop = opt && opt->srr ? opt->faddr : daddr;
  iphdr* iph = push_header(skb, sk, opt, ip_dont_fragment(sk, rt), ip_select_ttl(sk, rt), saddr, first_hop);
  ip_select_ident(iph, rt, sk);
  if (opt && opt->optlen) ip_options_build(skb, opt, daddr, rt, false);
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  return ip_local_out(skb);
}

}  // namespace zelvo
