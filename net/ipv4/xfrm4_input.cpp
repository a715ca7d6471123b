// IPv4's receive entries of IPsec: where the destination address is for
// the association lookup, and the packet handed back to its transport once
// the transforms are removed.
#include <stddef.h>
#include <zelvo/net/ip.h>
#include <zelvo/socket.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {

int xfrm4_rcv(sk_buff* skb) { return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0); }

int xfrm4_rcv_encap(sk_buff* skb, int nexthdr, u32 spi, int encap_type) {
  XFRM_SKB_CB(skb)->daddroff = offsetof(iphdr, daddr);
  XFRM_SKB_CB(skb)->family = AF_INET;
  return xfrm_input(skb, nexthdr, spi, encap_type);
}

int xfrm4_transport_finish(sk_buff* skb, int nexthdr) {
  // The IPv4 header (with its options) moves up to sit right before the
  // inner transport header, over the IPsec headers removed.
  u32 ihl = ip_hdrlen(skb);
  u8* old_nh = skb_network_header(skb);
  u8* new_nh = skb->data - ihl;
  if (new_nh != old_nh) memmove(new_nh, old_nh, ihl);
  skb->network_header = static_cast<u16>(new_nh - skb->head);
  skb_reset_transport_header(skb);
  iphdr* iph = ip_hdr(skb);
  iph->protocol = static_cast<u8>(nexthdr);
  iph->tot_len = cpu_to_be16(static_cast<u16>(skb->len + ihl));
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
  return -nexthdr;
}

}  // namespace zelvo
