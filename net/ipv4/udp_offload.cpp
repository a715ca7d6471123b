// UDP fragmentation offload: a datagram larger than the path MTU goes down
// as one packet with a segment size; a device that cannot cut it has it
// cut here into the pieces IPv4 then turns into fragments.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/udp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/string.h>

namespace zelvo {

int udp4_ufo_send_check(sk_buff* skb) {
  if (!pskb_may_pull(skb, sizeof(udphdr))) return -EINVAL;
  const iphdr* iph = ip_hdr(skb);
  udphdr* uh = udp_hdr(skb);
  // The pseudo-header's sum, for whoever completes the checksum.
  uh->check = static_cast<u16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, 0));
  skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
  skb->csum_offset = offsetof(udphdr, check);
  skb->ip_summed = CHECKSUM_PARTIAL;
  return 0;
}

sk_buff* udp4_ufo_fragment(sk_buff* skb, u64 features) {
  const u32 mss = skb_shinfo(skb)->gso_size;
  if (skb->len <= mss) return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
  if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
    // The device cuts it: only the count of pieces is needed, the packet
    // goes down whole.
    const u32 type = skb_shinfo(skb)->gso_type;
    if ((type & ~(SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_GRE)) || !(type & SKB_GSO_UDP))
      return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
    skb_shinfo(skb)->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
    return nullptr;
  }
  // Only the first piece carries the UDP header, so its checksum covers
  // the whole datagram and is completed before the cut. A sum of 0 would
  // mean "no checksum": it is sent as 0xFFFF.
  const int start = skb->csum_start - skb_headroom(skb);
  u16 sum = csum_fold(skb_checksum(skb, start, static_cast<int>(skb->len) - start, 0));
  if (!sum) sum = 0xFFFF;
  memcpy(skb->data + start + skb->csum_offset, &sum, sizeof sum);
  skb->ip_summed = CHECKSUM_NONE;
  return skb_segment(skb, features);
}

}  // namespace zelvo
