// Moving page data between packets without copying it: splitting a packet
// in two, coalescing a packet into the one before it, and shifting page
// fragments from one packet to another. Page references move with the
// fragment descriptors; only a fragment that ends up in two packets takes
// a new one.
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

#include "skbuff_internal.h"

namespace zelvo {

namespace {

// The linear bytes after len go to skb1, with every fragment.
void split_inside_header(sk_buff* skb, sk_buff* skb1, u32 len, u32 pos) {
  memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
  skb_shared_info* from = skb_shinfo(skb);
  skb_shared_info* to = skb_shinfo(skb1);
  memcpy(to->frags, from->frags, from->nr_frags * sizeof(skb_frag_t));
  to->nr_frags = from->nr_frags;
  from->nr_frags = 0;
  skb1->data_len = skb->data_len;
  skb1->len += skb1->data_len;
  skb->data_len = 0;
  skb->len = len;
  skb_set_tail_pointer(skb, static_cast<int>(len));
}

// The cut lies in the fragments: those after it move, one across it is
// shared.
void split_inside_frags(sk_buff* skb, sk_buff* skb1, u32 len, u32 pos) {
  skb_shared_info* from = skb_shinfo(skb);
  skb_shared_info* to = skb_shinfo(skb1);
  int nfrags = from->nr_frags;
  int k = 0;
  from->nr_frags = 0;
  skb1->len = skb1->data_len = skb->len - len;
  skb->len = len;
  skb->data_len = len - pos;
  for (int i = 0; i < nfrags; ++i) {
    u32 size = skb_frag_size(&from->frags[i]);
    if (pos + size > len) {
      to->frags[k] = from->frags[i];
      if (pos < len) {
        get_page(from->frags[i].page);
        to->frags[0].page_offset = static_cast<u16>(to->frags[0].page_offset + len - pos);
        to->frags[0].size = static_cast<u16>(to->frags[0].size - (len - pos));
        from->frags[i].size = static_cast<u16>(len - pos);
        from->nr_frags++;
      }
      ++k;
    } else {
      from->nr_frags++;
    }
    pos += size;
  }
  to->nr_frags = static_cast<u8>(k);
}

// Appends n fragment descriptors to skb's.
void append_frags(sk_buff* skb, const skb_frag_t* frags, int n) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  memcpy(shinfo->frags + shinfo->nr_frags, frags, static_cast<size_t>(n) * sizeof(skb_frag_t));
  shinfo->nr_frags = static_cast<u8>(shinfo->nr_frags + n);
}

bool continues(const skb_frag_t* last, const skb_frag_t* next) {
  return last->page == next->page && last->page_offset + last->size == next->page_offset;
}

void account_shift(sk_buff* tgt, sk_buff* skb, int n) {
  tgt->ip_summed = CHECKSUM_PARTIAL;
  skb->ip_summed = CHECKSUM_PARTIAL;
  auto un = static_cast<u32>(n);
  skb->len -= un;
  skb->data_len -= un;
  skb->truesize -= un;
  tgt->len += un;
  tgt->data_len += un;
  tgt->truesize += un;
}

bool unshare(sk_buff* skb) { return !skb_area_shared(skb) || !pskb_expand_head(skb, 0, 0, GFP_ATOMIC); }

}  // namespace

void skb_split(sk_buff* skb, sk_buff* skb1, u32 len) {
  u32 pos = skb_headlen(skb);
  skb_shinfo(skb1)->tx_flags = skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
  if (len < pos) split_inside_header(skb, skb1, len, pos);
  else split_inside_frags(skb, skb1, len, pos);
}

bool skb_try_coalesce(sk_buff* to, sk_buff* from, bool* fragstolen, int* delta_truesize) {
  *fragstolen = false;
  if (skb_area_shared(to)) return false;
  int len = static_cast<int>(from->len);
  if (len <= skb_tailroom(to)) {
    BUG_ON(skb_copy_bits(from, 0, skb_put(to, static_cast<u32>(len)), len));
    *delta_truesize = 0;
    return true;
  }
  if (skb_has_frag_list(to) || skb_has_frag_list(from)) return false;
  skb_shared_info* to_info = skb_shinfo(to);
  skb_shared_info* from_info = skb_shinfo(from);
  int delta;
  if (skb_headlen(from)) {
    // The source's head page can become a fragment only if nobody else
    // holds it and a slot is left for it.
    if (to_info->nr_frags + from_info->nr_frags >= MAX_SKB_FRAGS) return false;
    if (!from->head_frag || skb_area_shared(from)) return false;
    delta = static_cast<int>(from->truesize - SKB_DATA_ALIGN(sizeof(sk_buff)));
    page* pg = compound_head(virt_to_page(from->head));
    auto offset = static_cast<int>(from->data - static_cast<u8*>(page_address(pg)));
    __skb_fill_page_desc(to, to_info->nr_frags, pg, offset, static_cast<int>(skb_headlen(from)));
    to_info->nr_frags++;
    *fragstolen = true;
  } else {
    if (to_info->nr_frags + from_info->nr_frags > MAX_SKB_FRAGS) return false;
    delta = static_cast<int>(from->truesize - SKB_TRUESIZE(static_cast<u32>(from->end - from->head)));
  }
  WARN_ON_ONCE(delta < len);
  append_frags(to, from_info->frags, from_info->nr_frags);
  if (!skb_area_shared(from)) {
    from_info->nr_frags = 0;
  } else {
    for (int i = 0; i < from_info->nr_frags; ++i) get_page(from_info->frags[i].page);
  }
  to->truesize += static_cast<u32>(delta);
  to->len += static_cast<u32>(len);
  to->data_len += static_cast<u32>(len);
  *delta_truesize = delta;
  return true;
}

int skb_shift(sk_buff* tgt, sk_buff* skb, int shiftlen) {
  BUG_ON(shiftlen > static_cast<int>(skb->len) || skb_headlen(skb));
  skb_shared_info* to = skb_shinfo(tgt);
  skb_shared_info* from = skb_shinfo(skb);
  int todo = shiftlen;
  int from_i = 0;
  int to_i = to->nr_frags;
  bool merge = false;
  if (to_i && continues(&to->frags[to_i - 1], &from->frags[0])) {
    if (shiftlen < static_cast<int>(from->frags[0].size)) {
      if (!unshare(tgt) || !unshare(skb)) return 0;
      to = skb_shinfo(tgt);
      from = skb_shinfo(skb);
      to->frags[to_i - 1].size = static_cast<u16>(to->frags[to_i - 1].size + shiftlen);
      from->frags[0].size = static_cast<u16>(from->frags[0].size - shiftlen);
      from->frags[0].page_offset = static_cast<u16>(from->frags[0].page_offset + shiftlen);
      account_shift(tgt, skb, shiftlen);
      return shiftlen;
    }
    // The first source fragment joins the target's last one whole.
    merge = true;
    todo -= from->frags[0].size;
    from_i = 1;
    --to_i;
  }
  // Moving the whole source must not run out of slots half-way.
  if (shiftlen == static_cast<int>(skb->len) && from->nr_frags - from_i > MAX_SKB_FRAGS - to->nr_frags) return 0;
  if (!unshare(tgt) || !unshare(skb)) return 0;
  to = skb_shinfo(tgt);
  from = skb_shinfo(skb);
  int next_to = merge ? to_i + 1 : to_i;
  while (todo > 0 && from_i < from->nr_frags) {
    if (next_to == MAX_SKB_FRAGS) return 0;
    skb_frag_t* f = &from->frags[from_i];
    if (todo >= static_cast<int>(f->size)) {
      to->frags[next_to++] = *f;
      todo -= f->size;
      ++from_i;
    } else {
      get_page(f->page);
      to->frags[next_to] = *f;
      to->frags[next_to++].size = static_cast<u16>(todo);
      f->page_offset = static_cast<u16>(f->page_offset + todo);
      f->size = static_cast<u16>(f->size - todo);
      todo = 0;
    }
  }
  BUG_ON(todo > 0);
  to->nr_frags = static_cast<u8>(next_to);
  if (merge) {
    to->frags[to_i].size = static_cast<u16>(to->frags[to_i].size + from->frags[0].size);
    put_page(from->frags[0].page);
  }
  int to_keep = 0;
  for (int i = from_i; i < from->nr_frags; ++i) from->frags[to_keep++] = from->frags[i];
  from->nr_frags = static_cast<u8>(to_keep);
  account_shift(tgt, skb, shiftlen);
  return shiftlen;
}

}  // namespace zelvo
