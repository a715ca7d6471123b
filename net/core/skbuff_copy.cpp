// Copies of packets and new data areas: full linear copies, copies of the
// linear part that share the pages, copies with chosen head and tail room,
// and re-heading a packet into a private area.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "skbuff_internal.h"

namespace zelvo {

namespace {

skb_shared_info* shinfo_at(u8* end) {
  constexpr uintptr_t mask = alignof(skb_shared_info) - 1;
  return reinterpret_cast<skb_shared_info*>((reinterpret_cast<uintptr_t>(end) + mask) & ~mask);
}

size_t used_shinfo_bytes(const skb_shared_info* shinfo) {
  return offsetof(skb_shared_info, frags) + shinfo->nr_frags * sizeof(skb_frag_t);
}

u16 moved_offset(u16 off, int delta) {
  return off == SKB_HEADER_UNSET ? off : static_cast<u16>(off + delta);
}

// Takes a reference on every page fragment and fragment-list packet, for a
// second data area that now points at them too.
void ref_paged_data(const skb_shared_info* shinfo) {
  for (int i = 0; i < shinfo->nr_frags; ++i) get_page(shinfo->frags[i].page);
  for (sk_buff* list = shinfo->frag_list; list; list = list->next) skb_get(list);
}

}  // namespace

void __copy_skb_header(sk_buff* n, const sk_buff* old) {
  memcpy(n->cb, old->cb, sizeof(n->cb));
  n->dev = old->dev;
  n->protocol = old->protocol;
  n->pkt_type = old->pkt_type;
  n->ip_summed = old->ip_summed;
  n->csum_start = old->csum_start;
  n->csum_offset = old->csum_offset;
  n->csum = old->csum;
  n->priority = old->priority;
  n->mark = old->mark;
  n->tstamp = old->tstamp;
  n->queue_mapping = old->queue_mapping;
  n->vlan_tci = old->vlan_tci;
  n->skb_iif = old->skb_iif;
  n->rxhash = old->rxhash;
  n->l4_rxhash = old->l4_rxhash;
  skb_dst_copy(n, old);
  n->sp = secpath_get(old->sp);
}

void copy_skb_header(sk_buff* n, const sk_buff* old) {
  __copy_skb_header(n, old);
  int delta = skb_headroom(n) - skb_headroom(old);
  n->mac_header = moved_offset(old->mac_header, delta);
  n->network_header = moved_offset(old->network_header, delta);
  n->transport_header = moved_offset(old->transport_header, delta);
  skb_shared_info* to = skb_shinfo(n);
  const skb_shared_info* from = skb_shinfo(old);
  to->gso_size = from->gso_size;
  to->gso_segs = from->gso_segs;
  to->gso_type = from->gso_type;
}

sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp) {
  int headroom = skb_headroom(skb);
  sk_buff* n = alloc_skb(static_cast<u32>(skb->end - skb->head) + skb->data_len, gfp);
  if (!n) return nullptr;
  skb_reserve(n, headroom);
  skb_put(n, skb->len);
  memcpy(n->head, skb->head, static_cast<size_t>(headroom));
  BUG_ON(skb_copy_bits(skb, 0, n->data, static_cast<int>(skb->len)));
  copy_skb_header(n, skb);
  return n;
}

sk_buff* __pskb_copy(sk_buff* skb, int headroom, gfp_t gfp) {
  sk_buff* n = alloc_skb(static_cast<u32>(headroom) + skb_headlen(skb), gfp);
  if (!n) return nullptr;
  if (skb_shinfo(skb)->nr_frags && skb_zcopy(skb) && skb_copy_ubufs(skb, gfp)) {
    kfree_skb(n);
    return nullptr;
  }
  skb_reserve(n, headroom);
  memcpy(skb_put(n, skb_headlen(skb)), skb->data, skb_headlen(skb));
  n->truesize += skb->data_len;
  n->data_len = skb->data_len;
  n->len = skb->len;
  const skb_shared_info* from = skb_shinfo(skb);
  skb_shared_info* to = skb_shinfo(n);
  memcpy(to->frags, from->frags, from->nr_frags * sizeof(skb_frag_t));
  to->nr_frags = from->nr_frags;
  to->frag_list = from->frag_list;
  ref_paged_data(to);
  copy_skb_header(n, skb);
  return n;
}

sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp) {
  sk_buff* n = alloc_skb(static_cast<u32>(newheadroom + static_cast<int>(skb->len) + newtailroom), gfp);
  if (!n) return nullptr;
  int oldheadroom = skb_headroom(skb);
  skb_reserve(n, newheadroom);
  skb_put(n, skb->len);
  // As much of the old headroom as fits, ending where the data starts.
  int head_copy_len = oldheadroom < newheadroom ? oldheadroom : newheadroom;
  memcpy(n->data - head_copy_len, skb->data - head_copy_len, static_cast<size_t>(head_copy_len));
  BUG_ON(skb_copy_bits(skb, 0, n->data, static_cast<int>(skb->len)));
  copy_skb_header(n, skb);
  if (n->ip_summed == CHECKSUM_PARTIAL) n->csum_start = static_cast<u16>(n->csum_start + newheadroom - oldheadroom);
  return n;
}

sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom) {
  int delta = static_cast<int>(headroom) - skb_headroom(skb);
  if (delta <= 0) return __pskb_copy(skb, skb_headroom(skb), GFP_ATOMIC);
  sk_buff* n = skb_clone(skb, GFP_ATOMIC);
  if (n && pskb_expand_head(n, static_cast<int>(SKB_DATA_ALIGN(static_cast<u32>(delta))), 0, GFP_ATOMIC)) {
    kfree_skb(n);
    n = nullptr;
  }
  return n;
}

int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp) {
  BUG_ON(nhead < 0 || skb_shared(skb));
  auto size = SKB_DATA_ALIGN(static_cast<u32>(nhead + (skb->end - skb->head) + ntail));
  auto* data = static_cast<u8*>(kmalloc(skb_data_alloc_size(size), gfp));
  if (!data) return -ENOMEM;
  // Lent pages are copied before the fragment descriptors are, so that the
  // new area points at the copies and not at pages the lender got back.
  if (skb_cloned(skb) && skb_zcopy(skb) && skb_copy_ubufs(skb, gfp)) {
    kfree(data);
    return -ENOMEM;
  }
  memcpy(data + nhead, skb->head, static_cast<size_t>(skb->tail - skb->head));
  const skb_shared_info* old = skb_shinfo(skb);
  skb_shared_info* shinfo = shinfo_at(data + size);
  memcpy(shinfo, old, used_shinfo_bytes(old));
  // Another head still uses the old area: this one takes its own
  // references on the pages and list packets before letting go of it.
  if (skb_cloned(skb)) {
    ref_paged_data(shinfo);
    skb_release_data(skb);
  } else {
    skb_free_head(skb);
  }
  long data_off = skb->data - skb->head;
  long tail_off = skb->tail - skb->head;
  skb->head = data;
  skb->head_frag = 0;
  skb->data = data + nhead + data_off;
  skb->tail = data + nhead + tail_off;
  skb->end = data + size;
  skb->mac_header = moved_offset(skb->mac_header, nhead);
  skb->network_header = moved_offset(skb->network_header, nhead);
  skb->transport_header = moved_offset(skb->transport_header, nhead);
  if (skb->ip_summed == CHECKSUM_PARTIAL) skb->csum_start = static_cast<u16>(skb->csum_start + nhead);
  skb->cloned = 0;
  skb->nohdr = 0;
  skb->hdr_len = 0;
  atomic_set(&shinfo->dataref, 1);
  return 0;
}

}  // namespace zelvo
