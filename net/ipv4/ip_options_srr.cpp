// Source routing of received packets: a packet that lists this host in
// its source route is routed on toward the next listed hop. Hops that are
// this host's own addresses are consumed here at once; the first hop that
// lies beyond is kept as the packet's next hop, and forwarding writes it
// into the header on the way out.
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Puts back a route reference set aside from a packet.
void refdst_drop(unsigned long refdst) {
  if (!(refdst & SKB_DST_NOREF)) dst_release(reinterpret_cast<dst_entry*>(refdst));
}

}  // namespace

int ip_options_rcv_srr(sk_buff* skb) {
  ip_options* opt = &IPCB(skb)->opt;
  ipv4_route* rt = skb_rtable(skb);
  if (!rt) return 0;
  if (skb->pkt_type != PACKET_HOST) return -EINVAL;
  if (rt->rt_type == RTN_UNICAST) {
    // Not for this host: a loose route lets the packet be forwarded as
    // addressed; a strict one names this host as a hop it is not.
    if (!opt->is_strictroute) return 0;
    icmp_send(skb, ICMP_PARAMETERPROB, 0, 16);
    return -EINVAL;
  }
  if (rt->rt_type != RTN_LOCAL) return -EINVAL;

  iphdr* iph = ip_hdr(skb);
  u8* optptr = skb_network_header(skb) + opt->srr;
  const u32 srrspace = optptr[1];
  u32 srrptr = optptr[2];
  u32 nexthop = 0;
  for (; srrptr <= srrspace; srrptr += 4) {
    if (srrptr + 3 > srrspace) {
      icmp_send(skb, ICMP_PARAMETERPROB, 0, opt->srr + 2u);
      return -EINVAL;
    }
    memcpy(&nexthop, &optptr[srrptr - 1], 4);
    // The packet is routed again as if it were addressed to the hop; its
    // route so far is kept aside in case that fails.
    const unsigned long orefdst = skb->_skb_refdst;
    skb_dst_set(skb, nullptr);
    const int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, skb->dev);
    ipv4_route* hop = skb_rtable(skb);
    if (err || (hop->rt_type != RTN_UNICAST && hop->rt_type != RTN_LOCAL)) {
      skb_dst_drop(skb);
      skb->_skb_refdst = orefdst;
      return -EINVAL;
    }
    refdst_drop(orefdst);
    if (hop->rt_type != RTN_LOCAL) break;
    // Another of this host's addresses: consumed here.
    iph->daddr = nexthop;
    opt->is_changed = 1;
  }
  if (srrptr <= srrspace) {
    opt->srr_is_hit = 1;
    opt->nexthop = nexthop;
    opt->is_changed = 1;
  }
  return 0;
}

}  // namespace zelvo
