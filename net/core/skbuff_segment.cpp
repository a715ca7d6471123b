// Software segmentation: a super-packet built with a segment size is cut
// into wire-sized packets, each with its own copy of the headers. The
// protocols' segmentation handlers call this and then fix their own header
// fields (lengths, sequence numbers, checksums) per segment.
#include <zelvo/net/inet_checksum.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

namespace zelvo {

sk_buff* skb_segment(sk_buff* skb, u64 features) {
  // Every segment's payload is a copy (from the linear area or the page
  // pieces behind it; fragment lists are not cut here), and the
  // scatter-gather feature only decides the checksum state. The headers
  // must be in the linear area.
  if (skb_shinfo(skb)->frag_list) return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
  u32 mss = skb_shinfo(skb)->gso_size;
  if (!mss) return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
  u32 doffset = static_cast<u32>(skb->data - skb_mac_header(skb));
  bool sg = features & NETIF_F_SG;
  skb_push(skb, doffset);
  int headroom = skb_headroom(skb);
  sk_buff* segs = nullptr;
  sk_buff* tail = nullptr;
  for (u32 offset = doffset, len; offset < skb->len; offset += len) {
    len = min(skb->len - offset, mss);
    sk_buff* nskb = alloc_skb(len + doffset + static_cast<u32>(headroom), GFP_ATOMIC);
    if (!nskb) {
      kfree_skb_list(segs);
      return static_cast<sk_buff*>(ERR_PTR(-ENOMEM));
    }
    skb_reserve(nskb, headroom);
    skb_put(nskb, doffset);
    if (tail) tail->next = nskb;
    else segs = nskb;
    tail = nskb;
    __copy_skb_header(nskb, skb);
    nskb->mac_len = skb->mac_len;
    // The new head room equals the old one, so a partial checksum's start
    // (counted from the head) stays where it was.
    skb_reset_mac_header(nskb);
    nskb->network_header = static_cast<u16>(nskb->mac_header + skb->mac_len);
    nskb->transport_header = static_cast<u16>(nskb->network_header + (skb->transport_header - skb->network_header));
    memcpy(nskb->data, skb->data, doffset);
    if (!sg) {
      nskb->ip_summed = CHECKSUM_NONE;
      nskb->csum = skb_copy_and_csum_bits(skb, static_cast<int>(offset), skb_put(nskb, len), static_cast<int>(len), 0);
      continue;
    }
    skb_copy_bits(skb, static_cast<int>(offset), skb_put(nskb, len), static_cast<int>(len));
    skb_shinfo(nskb)->tx_flags = skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
  }
  return segs;
}

}  // namespace zelvo
