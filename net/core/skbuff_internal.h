// Steps of the packet-buffer code shared by its files: releasing a head's
// state and data area, and the walk over a byte range of a packet.
#pragma once

#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/skbuff.h>

namespace zelvo {

void skb_release_head_state(sk_buff* skb);
// Drops this head's use of its data area; the last user frees the pages,
// the fragment list and the block.
void skb_release_data(sk_buff* skb);
void skb_free_head(sk_buff* skb);

// Whether the data area is used by another head too.
inline bool skb_area_shared(const sk_buff* skb) { return skb_cloned(skb); }

// Calls piece(address, length, position) for the bytes of [offset,
// offset + len) in order: the linear part, each page fragment, then each
// packet of the fragment list; position counts from the start of the range.
// Returns the bytes that were not found (0 when the range was inside).
template <class Piece>
int skb_walk_range(const sk_buff* skb, int offset, int len, int pos, Piece&& piece) {
  int start = static_cast<int>(skb_headlen(skb));
  int copy = start - offset;
  if (copy > 0) {
    if (copy > len) copy = len;
    piece(skb->data + offset, copy, pos);
    len -= copy;
    offset += copy;
    pos += copy;
    if (len == 0) return 0;
  }
  const skb_shared_info* shinfo = skb_shinfo(skb);
  for (int i = 0; i < shinfo->nr_frags; ++i) {
    const skb_frag_t* frag = &shinfo->frags[i];
    WARN_ON(start > offset + len);
    int end = start + static_cast<int>(skb_frag_size(frag));
    copy = end - offset;
    if (copy > 0) {
      if (copy > len) copy = len;
      piece(skb_frag_address(frag) + (offset - start), copy, pos);
      len -= copy;
      offset += copy;
      pos += copy;
      if (len == 0) return 0;
    }
    start = end;
  }
  for (const sk_buff* frag_iter = shinfo->frag_list; frag_iter; frag_iter = frag_iter->next) {
    WARN_ON(start > offset + len);
    int end = start + static_cast<int>(frag_iter->len);
    copy = end - offset;
    if (copy > 0) {
      if (copy > len) copy = len;
      int left = skb_walk_range(frag_iter, offset - start, copy, pos, piece);
      if (left) return len - (copy - left);
      len -= copy;
      offset += copy;
      pos += copy;
      if (len == 0) return 0;
    }
    start = end;
  }
  return len;
}

}  // namespace zelvo
