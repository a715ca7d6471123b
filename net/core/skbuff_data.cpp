// Byte access across a packet's three places (linear part, page fragments,
// fragment list), checksums over ranges, and the operations that make paged
// data linear, cut a paged packet, pad it, or make it writable.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

#include "skbuff_internal.h"

namespace zelvo {

namespace {

bool range_outside(const sk_buff* skb, int offset, int len) {
  return offset < 0 || len < 0 || offset > static_cast<int>(skb->len) - len;
}

u8* pskb_pull(sk_buff* skb, unsigned int len) {
  if (len > skb->len) return nullptr;
  if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb)))) return nullptr;
  return __skb_pull(skb, len);
}

int pskb_trim(sk_buff* skb, unsigned int len) {
  if (len >= skb->len) return 0;
  if (skb->data_len) return ___pskb_trim(skb, len);
  skb_trim(skb, len);
  return 0;
}

// Eats delta bytes of the fragment list from its front (the caller copied
// them already); false when a shared list packet could not be cloned.
bool pull_from_frag_list(sk_buff* skb, int eat) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  sk_buff* list = shinfo->frag_list;
  sk_buff* keep = list;  // the first packet that stays
  sk_buff* clone = nullptr;
  while (eat && list) {
    if (static_cast<int>(list->len) <= eat) {
      eat -= static_cast<int>(list->len);
      list = list->next;
      keep = list;
      continue;
    }
    sk_buff* partly = list;
    if (skb_shared(list)) {
      clone = skb_clone(list, GFP_ATOMIC);
      if (!clone) return false;
      keep = list->next;
      partly = clone;
    } else {
      keep = list;
    }
    if (!pskb_pull(partly, static_cast<unsigned int>(eat))) {
      kfree_skb(clone);
      return false;
    }
    break;
  }
  while ((list = shinfo->frag_list) != keep) {
    shinfo->frag_list = list->next;
    kfree_skb(list);
  }
  if (clone) {
    clone->next = shinfo->frag_list;
    shinfo->frag_list = clone;
  }
  return true;
}

// Drops the first eat bytes of the page fragments.
void pull_from_frags(sk_buff* skb, int eat) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  int k = 0;
  for (int i = 0; i < shinfo->nr_frags; ++i) {
    skb_frag_t* frag = &shinfo->frags[i];
    int size = static_cast<int>(skb_frag_size(frag));
    if (size <= eat) {
      put_page(frag->page);
      eat -= size;
      continue;
    }
    shinfo->frags[k] = *frag;
    if (eat) {
      shinfo->frags[k].page_offset = static_cast<u16>(shinfo->frags[k].page_offset + eat);
      shinfo->frags[k].size = static_cast<u16>(size - eat);
      eat = 0;
    }
    ++k;
  }
  shinfo->nr_frags = static_cast<u8>(k);
}

int frags_bytes(const sk_buff* skb) {
  int total = 0;
  const skb_shared_info* shinfo = skb_shinfo(skb);
  for (int i = 0; i < shinfo->nr_frags; ++i) total += static_cast<int>(skb_frag_size(&shinfo->frags[i]));
  return total;
}

}  // namespace

int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len) {
  if (range_outside(skb, offset, len)) return -EFAULT;
  auto* out = static_cast<u8*>(to);
  int left = skb_walk_range(skb, offset, len, 0, [&](const u8* p, int n, int pos) { memcpy(out + pos, p, static_cast<size_t>(n)); });
  return left ? -EFAULT : 0;
}

int skb_store_bits(sk_buff* skb, int offset, const void* from, int len) {
  if (range_outside(skb, offset, len)) return -EFAULT;
  auto* in = static_cast<const u8*>(from);
  int left = skb_walk_range(skb, offset, len, 0,
                            [&](const u8* p, int n, int pos) { memcpy(const_cast<u8*>(p), in + pos, static_cast<size_t>(n)); });
  return left ? -EFAULT : 0;
}

u8* __pskb_pull_tail(sk_buff* skb, int delta) {
  int eat = static_cast<int>((skb->tail + delta) - skb->end);
  if ((eat > 0 || skb_area_shared(skb)) && pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
    return nullptr;
  BUG_ON(skb_copy_bits(skb, static_cast<int>(skb_headlen(skb)), skb->tail, delta));
  int from_list = delta - frags_bytes(skb);
  if (from_list > 0 && skb_has_frag_list(skb) && !pull_from_frag_list(skb, from_list)) return nullptr;
  pull_from_frags(skb, delta);
  skb->tail += delta;
  skb->data_len -= static_cast<u32>(delta);
  return skb->tail;
}

int __skb_linearize(sk_buff* skb) { return __pskb_pull_tail(skb, static_cast<int>(skb->data_len)) ? 0 : -ENOMEM; }

int __pskb_trim_head(sk_buff* skb, unsigned int len) {
  BUG_ON(len > skb->len);
  if (skb_area_shared(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return -ENOMEM;
  u32 linear = skb_headlen(skb);
  u32 from_head = len < linear ? len : linear;
  __skb_pull(skb, from_head);
  u32 paged = len - from_head;
  if (!paged) return 0;
  // The fragment list is not used by packets trimmed this way.
  BUG_ON(skb_has_frag_list(skb));
  pull_from_frags(skb, static_cast<int>(paged));
  skb->data_len -= paged;
  skb->len -= paged;
  return 0;
}

int ___pskb_trim(sk_buff* skb, unsigned int len) {
  if (skb_area_shared(skb)) {
    int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    if (err) return err;
  }
  skb_shared_info* shinfo = skb_shinfo(skb);
  u32 offset = skb_headlen(skb);
  int keep = 0;  // fragments kept
  bool in_frags = offset >= len;
  while (!in_frags && keep < shinfo->nr_frags) {
    u32 end = offset + skb_frag_size(&shinfo->frags[keep]);
    if (end < len) {
      offset = end;
      ++keep;
      continue;
    }
    shinfo->frags[keep].size = static_cast<u16>(len - offset);
    ++keep;
    in_frags = true;
  }
  if (in_frags) {
    // The cut lies in the linear part or a fragment: what follows goes.
    for (int i = keep; i < shinfo->nr_frags; ++i) put_page(shinfo->frags[i].page);
    shinfo->nr_frags = static_cast<u8>(keep);
    kfree_skb_list(shinfo->frag_list);
    shinfo->frag_list = nullptr;
  } else {
    for (sk_buff** fragp = &shinfo->frag_list; *fragp; fragp = &(*fragp)->next) {
      sk_buff* frag = *fragp;
      if (skb_shared(frag)) {
        sk_buff* nfrag = skb_clone(frag, GFP_ATOMIC);
        if (!nfrag) return -ENOMEM;
        nfrag->next = frag->next;
        consume_skb(frag);
        frag = *fragp = nfrag;
      }
      u32 end = offset + frag->len;
      if (end < len) {
        offset = end;
        continue;
      }
      if (end > len) {
        int err = pskb_trim(frag, len - offset);
        if (err) return err;
      }
      kfree_skb_list(frag->next);
      frag->next = nullptr;  // frag is this packet's own (unshared above)
      break;
    }
  }
  if (len > skb_headlen(skb)) {
    skb->data_len -= skb->len - len;
    skb->len = len;
  } else {
    skb->len = len;
    skb->data_len = 0;
    skb_set_tail_pointer(skb, static_cast<int>(len));
  }
  return 0;
}

int skb_pad(sk_buff* skb, int pad) {
  if (!skb_area_shared(skb) && skb_tailroom(skb) >= pad) {
    memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
    return 0;
  }
  int err = 0;
  int ntail = static_cast<int>(skb->data_len) + pad - static_cast<int>(skb->end - skb->tail);
  if (ntail > 0 || skb_area_shared(skb)) err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
  if (!err && skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, static_cast<int>(skb->data_len))) err = -ENOMEM;
  if (err) {
    kfree_skb(skb);
    return err;
  }
  memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
  return 0;
}

int skb_cow_data(sk_buff* skb, int tailbits, sk_buff** trailer) {
  if ((skb_area_shared(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, static_cast<int>(skb->data_len)))
    return -ENOMEM;
  if (!skb_has_frag_list(skb)) {
    if (skb_tailroom(skb) < tailbits && pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, GFP_ATOMIC))
      return -ENOMEM;
    *trailer = skb;
    return 1;
  }
  int elt = 1;
  bool copyflag = false;
  for (sk_buff** skb_p = &skb_shinfo(skb)->frag_list; *skb_p; skb_p = &(*skb_p)->next) {
    sk_buff* skb1 = *skb_p;
    // Once one list packet had another user, every later one is copied.
    if (skb_shared(skb1)) copyflag = true;
    int ntail = 0;
    bool paged = skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1);
    if (tailbits > 0 && !skb1->next && (paged || skb_tailroom(skb1) < tailbits)) ntail = tailbits + 128;
    if (copyflag || skb_area_shared(skb1) || ntail || paged) {
      sk_buff* skb2 = ntail == 0 ? skb_copy(skb1, GFP_ATOMIC)
                                 : skb_copy_expand(skb1, skb_headroom(skb1), ntail, GFP_ATOMIC);
      if (!skb2) return -ENOMEM;
      if (skb1->sk) skb_set_owner_w(skb2, skb1->sk);
      skb2->next = skb1->next;
      *skb_p = skb2;
      kfree_skb(skb1);
      skb1 = skb2;
    }
    ++elt;
    *trailer = skb1;
  }
  return elt;
}

}  // namespace zelvo
