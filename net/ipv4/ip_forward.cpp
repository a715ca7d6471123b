// Forwarding: a received packet whose route leads to another host is
// checked (against the IPsec forward policies too), its TTL lowered, a
// redirect possibly sent back to its sender, its per-hop options filled
// in, and it leaves by its route's output or by an IPsec bundle.
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int drop(sk_buff* skb) {
  kfree_skb(skb);
  return NET_RX_DROP;
}

// A source-routed packet leaves for the next hop its route names: that
// hop becomes the destination, and its slot in the list records this
// host's outgoing address instead, as the route's history.
void forward_source_route(sk_buff* skb, ip_options* opt, u8* raw) {
  u8* optptr = raw + opt->srr;
  const u32 srrspace = optptr[1];
  u32 srrptr = optptr[2];
  for (; srrptr <= srrspace; srrptr += 4) {
    if (srrptr + 3 > srrspace) break;
    if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0) break;
  }
  if (srrptr + 3 <= srrspace) {
    opt->is_changed = 1;
    ip_hdr(skb)->daddr = opt->nexthop;
    ip_rt_get_source(&optptr[srrptr - 1], skb, skb_rtable(skb));
    optptr[2] = static_cast<u8>(srrptr + 4);
  } else if (net_ratelimit()) {
    printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
  }
  if (opt->ts_needaddr) {
    ip_rt_get_source(raw + opt->ts + raw[opt->ts + 2] - 9, skb, skb_rtable(skb));
    opt->is_changed = 1;
  }
}

// Record-route slots that ask for this host's address, and the hop of a
// source route.
void ip_forward_options(sk_buff* skb) {
  ip_options* opt = &IPCB(skb)->opt;
  u8* raw = skb_network_header(skb);
  if (opt->rr_needaddr) {
    ip_rt_get_source(raw + opt->rr + raw[opt->rr + 2] - 5, skb, skb_rtable(skb));
    opt->is_changed = 1;
  }
  if (opt->srr_is_hit) forward_source_route(skb, opt, raw);
  if (!opt->is_changed) return;
  opt->is_changed = 0;
  iphdr* iph = ip_hdr(skb);
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
}

// TTL - 1 with the checksum adjusted in place.
void ip_decrease_ttl(iphdr* iph) {
  u32 check = iph->check;
  check += cpu_to_be16(0x0100);
  iph->check = static_cast<u16>(check + (check >= 0xFFFF));
  iph->ttl--;
}

// A private, writable header with room for the link-layer header.
bool make_writable(sk_buff* skb, u32 headroom) {
  const u32 have = static_cast<u32>(skb_headroom(skb));
  if (have >= headroom && !skb_cloned(skb)) return true;
  const u32 extra = have < headroom ? ((headroom - have + 31) & ~31u) : 0;
  return pskb_expand_head(skb, static_cast<int>(extra), 0, GFP_ATOMIC) == 0;
}

// A packet merged by large receive offload: paged, with a segment size
// but no segment type. Its headers describe only the first of the merged
// packets, so it cannot leave as it stands.
bool lro_merged(const sk_buff* skb) {
  const skb_shared_info* shinfo = skb_shinfo(skb);
  return skb_is_nonlinear(skb) && shinfo->gso_size != 0 && shinfo->gso_type == 0;
}

}  // namespace

int ip_forward(sk_buff* skb) {
  ipv4_route* rt = skb_rtable(skb);
  ip_options* opt = &IPCB(skb)->opt;
  if (lro_merged(skb)) {
    __skb_warn_lro_forwarding(skb);
    return drop(skb);
  }
  // The forward policies decide whether the packet may cross this host.
  if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb)) return drop(skb);
  // A router-alert packet may be for a daemon here as well as for hosts beyond.
  if (opt->router_alert && ip_call_ra_chain(skb)) return 0;
  if (skb->pkt_type != PACKET_HOST) return drop(skb);
  // A sum the receiving device took over the packet as it came does not
  // survive the TTL change; a checksum still to be completed on the way
  // out (a merged or locally built packet) must stay so.
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  if (ip_hdr(skb)->ttl <= 1) {
    ip_stats_inc(IPSTATS_MIB_INHDRERRORS);
    icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
    return drop(skb);
  }
  // The outbound policies may send it on through a bundle instead.
  if (!xfrm4_route_forward(skb)) return drop(skb);
  rt = skb_rtable(skb);
  if (opt->is_strictroute && rt->rt_uses_gateway) {
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
    return drop(skb);
  }
  const u32 mtu = dst_mtu(&rt->dst);
  // A segmentation-offload packet is cut to the MTU on the way out.
  if (skb->len > mtu && !skb_is_gso(skb) && (ip_hdr(skb)->frag_off & cpu_to_be16(IP_DF))) {
    ip_stats_inc(IPSTATS_MIB_FRAGFAILS);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu);
    return drop(skb);
  }
  if (!make_writable(skb, ll_reserved_space(rt->dst.dev) + rt->dst.header_len)) return drop(skb);
  iphdr* iph = ip_hdr(skb);
  ip_decrease_ttl(iph);
  // A packet that arrived protected is not answered by a plain redirect.
  if ((rt->rt_flags & RTCF_DOREDIRECT) && !opt->srr && !skb_sec_path(skb)) ip_rt_send_redirect(skb);
  skb->priority = rt_tos2priority(iph->tos);
  IPCB(skb)->flags |= IPSKB_FORWARDED;
  ip_stats_inc(IPSTATS_MIB_OUTFORWDATAGRAMS);
  ip_stats_add(IPSTATS_MIB_OUTOCTETS, skb->len);
  if (opt->optlen) ip_forward_options(skb);
  return dst_output(skb);
}

}  // namespace zelvo
