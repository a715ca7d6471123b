// IPv4's part of IPsec: the flow of a received packet, read from its
// headers for the inbound policy check.
#include <zelvo/errno.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/string.h>

namespace zelvo {

int xfrm_decode_session(sk_buff* skb, flow_key* fl) {
  const u8* nh = skb_network_header(skb);
  if (nh < skb->head || nh + sizeof(iphdr) > skb->tail) return -EINVAL;
  const iphdr* iph = reinterpret_cast<const iphdr*>(nh);
  *fl = flow_key{};
  fl->saddr = iph->saddr;
  fl->daddr = iph->daddr;
  fl->flowi4_proto = iph->protocol;
  fl->flowi4_tos = iph->tos;
  const u8* th = nh + iph->ihl() * 4;
  if (iph->frag_off & cpu_to_be16(IP_OFFSET)) return 0;
  switch (iph->protocol) {
    case IPPROTO_UDP:
    case IPPROTO_TCP:
      if (th + 4 <= skb->tail) {
        memcpy(&fl->fl4_sport, th, 2);
        memcpy(&fl->fl4_dport, th + 2, 2);
      }
      break;
    case IPPROTO_ICMP:
      if (th + 2 <= skb->tail) fl->fl4_dport = static_cast<u16>(th[0] | (th[1] << 8));
      break;
    default:
      break;
  }
  return 0;
}

int xfrm4_init() { return 0; }

}  // namespace zelvo
