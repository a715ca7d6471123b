// Checksums over a packet's bytes wherever they lie (linear part, page
// fragments, fragment list), the copy-and-sum a device without checksum
// offload transmits from, and scatterlists that describe a packet in place.
#include <zelvo/bug.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

#include "skbuff_internal.h"

namespace zelvo {

u8* skb_pull_rcsum(sk_buff* skb, unsigned int len) {
  BUG_ON(len > skb->len);
  BUG_ON(skb->len - len < skb->data_len);
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, ~csum_partial(skb->data, static_cast<int>(len), 0));
  return __skb_pull(skb, len);
}

bool skb_partial_csum_set(sk_buff* skb, u16 start, u16 offset) {
  const u32 headlen = skb_headlen(skb);
  if (start > headlen || static_cast<u32>(start) + offset + 2 > headlen) {
    if (net_ratelimit())
      printk(KERN_WARNING "skbuff: bad partial csum: csum=%u/%u len=%u\n", start, offset, headlen);
    return false;
  }
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = static_cast<u16>(skb_headroom(skb) + start);
  skb->csum_offset = offset;
  return true;
}

u32 skb_checksum(const sk_buff* skb, int offset, int len, u32 csum) {
  int left = skb_walk_range(skb, offset, len, 0,
                            [&](const u8* p, int n, int pos) { csum = csum_block_add(csum, csum_partial(p, n, 0), pos); });
  BUG_ON(left);
  return csum;
}

u32 skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int len, u32 sum) {
  int left = skb_walk_range(skb, offset, len, 0, [&](const u8* p, int n, int pos) {
    memcpy(to + pos, p, static_cast<size_t>(n));
    sum = csum_block_add(sum, csum_partial(to + pos, n, 0), pos);
  });
  BUG_ON(left);
  return sum;
}

void skb_copy_and_csum_dev(const sk_buff* skb, u8* to) {
  // The bytes before the summed range go plainly: the headers in front of
  // a pending checksum, or the whole linear part otherwise.
  u32 csstart = skb->ip_summed == CHECKSUM_PARTIAL ? static_cast<u32>(skb->csum_start) - static_cast<u32>(skb_headroom(skb))
                                                   : skb_headlen(skb);
  BUG_ON(csstart > skb_headlen(skb));
  memcpy(to, skb->data, csstart);
  u32 csum = 0;
  if (csstart != skb->len)
    csum = skb_copy_and_csum_bits(skb, static_cast<int>(csstart), to + csstart, static_cast<int>(skb->len - csstart), 0);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    u16 folded = csum_fold(csum);
    memcpy(to + csstart + skb->csum_offset, &folded, sizeof folded);
  }
}

int __skb_to_sgvec(const sk_buff* skb, scatterlist* sg, int offset, int len) {
  int used = 0;
  int left = skb_walk_range(skb, offset, len, 0, [&](const u8* p, int n, int) {
    sg_set_buf(&sg[used++], p, static_cast<unsigned int>(n));
  });
  BUG_ON(left);
  return used;
}

int skb_to_sgvec(const sk_buff* skb, scatterlist* sg, int offset, int len) {
  int used = __skb_to_sgvec(skb, sg, offset, len);
  if (used) sg_mark_end(&sg[used - 1]);
  return used;
}

}  // namespace zelvo
