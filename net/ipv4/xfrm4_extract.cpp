// IPv4's header fields for the encapsulation modes: copied from the
// packet's IPv4 header into the IPsec control block, on the way in from
// the outer header, on the way out from the inner one (after the size
// check a tunnel's entry makes).
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// A don't-fragment packet longer than its route's MTU is refused, and its
// sender told the MTU: a local sock through its error queue, anyone else
// by ICMP "fragmentation needed". Packets here may not be fragmented
// locally once they carry the bit.
int check_tunnel_size(sk_buff* skb) {
  if (IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE) return 0;
  const iphdr* iph = ip_hdr(skb);
  if (!(iph->frag_off & cpu_to_be16(IP_DF))) return 0;
  u32 mtu = dst_mtu(skb_dst(skb));
  if (skb->len <= mtu) return 0;
  if (skb->sk) ip_local_error(skb->sk, EMSGSIZE, iph->daddr, inet_dport(skb->sk), mtu);
  else icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu);
  return -EMSGSIZE;
}

}  // namespace

void xfrm4_extract_header(sk_buff* skb) {
  const iphdr* iph = ip_hdr(skb);
  xfrm_mode_skb_cb* cb = XFRM_MODE_SKB_CB(skb);
  cb->id = iph->id;
  cb->frag_off = iph->frag_off;
  cb->ihl = sizeof(iphdr);
  cb->tos = iph->tos;
  cb->ttl = iph->ttl;
  cb->optlen = static_cast<u8>(iph->ihl() * 4 - sizeof(iphdr));
  memset(cb->flow_lbl, 0, sizeof(cb->flow_lbl));
}

int xfrm4_extract_input(xfrm_state*, sk_buff* skb) {
  xfrm4_extract_header(skb);
  return 0;
}

int xfrm4_extract_output(xfrm_state*, sk_buff* skb) {
  int err = check_tunnel_size(skb);
  if (err) return err;
  XFRM_MODE_SKB_CB(skb)->protocol = ip_hdr(skb)->protocol;
  xfrm4_extract_header(skb);
  return 0;
}

int xfrm4_prepare_output(xfrm_state* x, sk_buff* skb) {
  int err = xfrm_inner_extract_output(x, skb);
  if (err) return err;
  // The packet becomes an outer IPv4 packet whose size was checked.
  memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE | IPSKB_XFRM_TRANSFORMED;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  return x->outer_encap->add_header(x, skb);
}

}  // namespace zelvo
