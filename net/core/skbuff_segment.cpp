// Software segmentation: a super-packet built with a segment size is cut
// into wire-sized packets, each with its own copy of the headers. With a
// device that gathers scattered data, the segments take references on the
// super-packet's pages and on the packets of its fragment list instead of
// copying payload. The protocols' segmentation handlers call this and then
// fix their own header fields (lengths, sequence numbers, checksums) per
// segment.
#include <zelvo/net/inet_checksum.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "skbuff_internal.h"

namespace zelvo {

namespace {

sk_buff* segment_error(sk_buff* segs, int err) {
  kfree_skb_list(segs);
  return static_cast<sk_buff*>(ERR_PTR(err));
}

// Whether another head still uses this head's header bytes.
bool header_shared(const sk_buff* skb) {
  if (!skb->cloned) return false;
  int dataref = atomic_read(&skb_shinfo(skb)->dataref);
  return (dataref & 0xFFFF) - (dataref >> 16) != 1;
}

// A packet of the fragment list that is a segment by itself: a clone of
// it, with room in front for doffset bytes of headers on top of headroom.
sk_buff* segment_from_list(sk_buff* fskb, u32 doffset, int headroom) {
  sk_buff* nskb = skb_clone(fskb, GFP_ATOMIC);
  if (!nskb) return nullptr;
  u32 old_area = static_cast<u32>(nskb->end - nskb->head);
  int missing = static_cast<int>(doffset) + headroom - skb_headroom(nskb);
  if (missing > 0 || header_shared(nskb)) {
    int extra = missing > 0 ? static_cast<int>((static_cast<u32>(missing) + 31) & ~31u) : 0;
    if (pskb_expand_head(nskb, extra, 0, GFP_ATOMIC)) {
      kfree_skb(nskb);
      return nullptr;
    }
  }
  nskb->truesize += static_cast<u32>(nskb->end - nskb->head) - old_area;
  skb_release_head_state(nskb);
  skb_push(nskb, doffset);
  return nskb;
}

// Bytes of the outer headers in front of the link header of a tunnelled
// super-packet (0 otherwise), within what the headroom holds.
u32 tunnel_header_len(sk_buff* skb) {
  int len = static_cast<int>(skb->mac_header) - SKB_GSO_CB(skb)->mac_offset;
  if (len <= 0) return 0;
  return min(static_cast<u32>(len), static_cast<u32>(skb->mac_header));
}

// Sets the segment's headers as the super-packet has them and copies them.
void copy_segment_headers(sk_buff* nskb, const sk_buff* skb, int headroom, u32 doffset, u32 tnl_hlen) {
  __copy_skb_header(nskb, skb);
  nskb->mac_len = skb->mac_len;
  if (nskb->ip_summed == CHECKSUM_PARTIAL)
    nskb->csum_start = static_cast<u16>(nskb->csum_start + skb_headroom(nskb) - headroom);
  skb_reset_mac_header(nskb);
  nskb->network_header = static_cast<u16>(nskb->mac_header + skb->mac_len);
  nskb->transport_header = static_cast<u16>(nskb->network_header + (skb->transport_header - skb->network_header));
  memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, doffset + tnl_hlen);
}

}  // namespace

sk_buff* skb_segment(sk_buff* skb, u64 features) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  u32 mss = shinfo->gso_size;
  if (!mss) return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
  u32 doffset = static_cast<u32>(skb->data - skb_mac_header(skb));
  u32 tnl_hlen = tunnel_header_len(skb);
  bool sg = features & NETIF_F_SG;
  int nfrags = shinfo->nr_frags;
  sk_buff* fskb = shinfo->frag_list;
  skb_push(skb, doffset);
  int headroom = skb_headroom(skb);
  u32 pos = skb_headlen(skb);
  int i = 0;
  sk_buff* segs = nullptr;
  sk_buff* tail = nullptr;
  for (u32 offset = doffset, len; offset < skb->len; offset += len) {
    len = min(skb->len - offset, mss);
    u32 hsize = skb_headlen(skb) > offset ? skb_headlen(skb) - offset : 0;
    if (hsize > len || !sg) hsize = len;
    bool whole_list_packet = !hsize && i >= nfrags;
    sk_buff* nskb;
    if (whole_list_packet) {
      // A list packet that does not make a segment on its own would leave
      // the segments' byte counts wrong: the packet is refused.
      if (!fskb || fskb->len != len) return segment_error(segs, -EINVAL);
      pos += len;
      nskb = segment_from_list(fskb, doffset, headroom);
      fskb = fskb->next;
      if (!nskb) return segment_error(segs, -ENOMEM);
    } else {
      nskb = __alloc_skb(hsize + doffset + static_cast<u32>(headroom), GFP_ATOMIC, skb->pfmemalloc ? SKB_ALLOC_RX : 0,
                         -1);
      if (!nskb) return segment_error(segs, -ENOMEM);
      skb_reserve(nskb, headroom);
      skb_put(nskb, doffset);
    }
    if (tail) tail->next = nskb;
    else segs = nskb;
    tail = nskb;
    copy_segment_headers(nskb, skb, headroom, doffset, tnl_hlen);
    if (whole_list_packet) continue;
    if (!sg) {
      nskb->ip_summed = CHECKSUM_NONE;
      nskb->csum = skb_copy_and_csum_bits(skb, static_cast<int>(offset), skb_put(nskb, len), static_cast<int>(len), 0);
      continue;
    }
    memcpy(skb_put(nskb, hsize), skb->data + offset, hsize);
    skb_shared_info* nshinfo = skb_shinfo(nskb);
    nshinfo->tx_flags = shinfo->tx_flags & SKBTX_SHARED_FRAG;
    // The page pieces under this segment, trimmed to it, by reference.
    bool segment_full = false;
    while (pos < offset + len && i < nfrags) {
      skb_frag_t* frag = &nshinfo->frags[nshinfo->nr_frags++];
      *frag = shinfo->frags[i];
      get_page(frag->page);
      u32 size = frag->size;
      if (pos < offset) {
        frag->page_offset = static_cast<u16>(frag->page_offset + (offset - pos));
        frag->size = static_cast<u16>(frag->size - (offset - pos));
      }
      if (pos + size > offset + len) {
        frag->size = static_cast<u16>(frag->size - (pos + size - (offset + len)));
        segment_full = true;
        break;
      }
      ++i;
      pos += size;
    }
    // The rest is the next list packet whole: shared, or cloned when more
    // packets follow it so that its link does not carry them along.
    if (!segment_full && pos < offset + len) {
      if (!fskb || fskb->len != offset + len - pos) return segment_error(segs, -EINVAL);
      sk_buff* list = fskb;
      pos += fskb->len;
      fskb = fskb->next;
      if (list->next) {
        list = skb_clone(list, GFP_ATOMIC);
        if (!list) return segment_error(segs, -ENOMEM);
      } else {
        skb_get(list);
      }
      nshinfo->frag_list = list;
    }
    nskb->data_len = len - hsize;
    nskb->len += nskb->data_len;
    nskb->truesize += nskb->data_len;
  }
  return segs;
}

}  // namespace zelvo
