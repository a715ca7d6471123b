// IPv4's receive entries of IPsec: where the destination address is for
// the association lookup, and the packet handed back to its transport once
// the transforms are removed.
#include <stddef.h>
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/udp.h>
#include <zelvo/socket.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {

int xfrm4_rcv(sk_buff* skb) { return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0); }

int xfrm4_rcv_encap(sk_buff* skb, int nexthdr, u32 spi, int encap_type) {
  XFRM_SKB_CB(skb)->header.in.daddroff = offsetof(iphdr, daddr);
  XFRM_SKB_CB(skb)->header.in.family = AF_INET;
  return xfrm_input(skb, nexthdr, spi, encap_type);
}

namespace {

constexpr u8 NAT_KEEPALIVE = 0xFF;

// The bytes in front of ESP in a datagram of the encapsulation type (the
// UDP header, and the non-IKE marker for type 1), or 0 when the datagram
// is the sock's own (IKE: its first word, or two for type 1, zero).
u32 esp_offset(u16 type, const u8* payload, u32 len) {
  static constexpr u8 zeros[8] = {};
  if (type == UDP_ENCAP_ESPINUDP_NON_IKE)
    return len > 16 && !memcmp(payload, zeros, 8) ? sizeof(udphdr) + 8 : 0;
  return len > 8 && memcmp(payload, zeros, 4) ? sizeof(udphdr) : 0;
}

}  // namespace

int xfrm4_udp_encap_rcv(sock* sk, sk_buff* skb) {
  u16 type = udp_sk(sk)->encap_mode;
  if (!type) return 1;
  u32 len = skb->len - sizeof(udphdr);
  if (!pskb_may_pull(skb, sizeof(udphdr) + (len < 8 ? len : 8))) return 1;
  const u8* payload = skb->data + sizeof(udphdr);
  if (len == 1 && payload[0] == NAT_KEEPALIVE) {
    kfree_skb(skb);  // only keeps an address translation's mapping alive
    return 0;
  }
  u32 strip = esp_offset(type, payload, len);
  if (!strip) return 1;
  // The IP header is rewritten below: a clone gets its own copy first.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) goto drop;
  {
    iphdr* iph = ip_hdr(skb);
    u32 ihl = ip_hdrlen(skb);
    if (skb->len < ihl + strip) goto drop;
    iph->tot_len = cpu_to_be16(static_cast<u16>(be16_to_cpu(iph->tot_len) - strip));
    __skb_pull(skb, strip);
    skb_reset_transport_header(skb);
    return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, type);
  }
drop:
  kfree_skb(skb);
  return 0;
}

namespace {

// A tunnel's inner IPv4 packet starts over on the receive path, checked
// there like any other; it keeps the security path for the inbound check.
int tunnel_input(sk_buff* skb) {
  if (XFRM_MODE_SKB_CB(skb)->protocol != IPPROTO_IPIP) return -EINVAL;
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  skb->protocol = cpu_to_be16(ETH_P_IP);
  return 0;
}

// The IPv4 header (with its options) moves up to sit right before the
// inner transport header, over the IPsec headers removed.
int transport_input(sk_buff* skb) {
  u32 ihl = ip_hdrlen(skb);
  u8* old_nh = skb_network_header(skb);
  u8* new_nh = skb->data - ihl;
  if (new_nh != old_nh) memmove(new_nh, old_nh, ihl);
  skb->network_header = static_cast<u16>(new_nh - skb->head);
  skb_reset_transport_header(skb);
  iphdr* iph = ip_hdr(skb);
  iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
  iph->tot_len = cpu_to_be16(static_cast<u16>(skb->len + ihl));
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
  return 0;
}

}  // namespace

int xfrm4_builtin_mode_input(xfrm_state* x, sk_buff* skb) {
  if (x->mode == XFRM_MODE_TUNNEL) return tunnel_input(skb);
  if (x->mode == XFRM_MODE_TRANSPORT) return transport_input(skb);
  return -EINVAL;
}

int xfrm4_transport_finish(sk_buff* skb, int async) {
  iphdr* iph = ip_hdr(skb);
  iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
  if (!async) return -iph->protocol;
  // Resumed after an asynchronous transform: the packet takes the IPv4
  // receive path's delivery from its header on.
  skb_push(skb, static_cast<u32>(skb->data - skb_network_header(skb)));
  iph->tot_len = cpu_to_be16(static_cast<u16>(skb->len));
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  if (!skb_dst(skb) && ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
    kfree_skb(skb);
    return 0;
  }
  dst_input(skb);
  return 0;
}

}  // namespace zelvo
