// Updating a transport checksum after an address in the packet changed
// (address translation, tunnel decapsulation): the incremental update sums
// the one's complement of each old word with the new words onto the stored
// value instead of summing the whole packet again.
#include <zelvo/net/inet_checksum.h>
#include <zelvo/skbuff.h>

namespace zelvo {

namespace {

// diff holds the complemented old words followed by the new ones.
void csum_replace_diff(u16* sum, sk_buff* skb, const u32* diff, int bytes, bool pseudohdr) {
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    *sum = csum_fold(csum_partial(diff, bytes, ~static_cast<u32>(*sum)));
    if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr) skb->csum = ~csum_partial(diff, bytes, ~skb->csum);
  } else if (pseudohdr) {
    // The field holds the uncomplemented pseudo-header sum the device
    // completes.
    *sum = static_cast<u16>(~csum_fold(csum_partial(diff, bytes, *sum)));
  }
}

}  // namespace

void inet_proto_csum_replace4(u16* sum, sk_buff* skb, u32 from, u32 to, bool pseudohdr) {
  const u32 diff[] = {~from, to};
  csum_replace_diff(sum, skb, diff, sizeof diff, pseudohdr);
}

void inet_proto_csum_replace16(u16* sum, sk_buff* skb, const u32* from, const u32* to, bool pseudohdr) {
  u32 diff[8];
  for (int i = 0; i < 4; ++i) {
    diff[i] = ~from[i];
    diff[4 + i] = to[i];
  }
  csum_replace_diff(sum, skb, diff, sizeof diff, pseudohdr);
}

}  // namespace zelvo
