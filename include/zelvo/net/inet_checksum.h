// The Internet checksum: one's-complement sums of 16-bit words. Sums are
// kept over words as they lie in memory, so a folded and complemented sum
// can be stored into a header as it is, whatever the byte order.
#pragma once

#include <asm/checksum.h>
#include <zelvo/net_util.h>
#include <zelvo/string.h>
#include <zelvo/types.h>

namespace zelvo {

struct sk_buff;

// csum_partial (buffer, length, running sum): the 32-bit sum, not folded,
// of length bytes added to the running sum; an odd last byte counts as the
// first byte of a word. The word-wise routine of asm/checksum.h.

// Folds a 32-bit sum to 16 bits and complements it.
inline u16 csum_fold(u32 sum) {
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<u16>(~sum);
}

inline u32 csum_add(u32 a, u32 b) {
  u32 r = a + b;
  return r + (r < a);
}

// A piece's sum added to a running sum; a piece at an odd position of the
// summed range has its bytes in the other half of each 16-bit word.
inline u32 csum_block_add(u32 sum, u32 piece, int pos) {
  if (pos & 1) piece = ((piece & 0x00FF00FFu) << 8) | ((piece >> 8) & 0x00FF00FFu);
  return csum_add(sum, piece);
}

// The pseudo-header of UDP and TCP (addresses in network order as held in
// memory) added to sum, not folded.
inline u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
  u64 acc = sum;
  acc += saddr;
  acc += daddr;
  acc += cpu_to_be16(static_cast<u16>(len));
  acc += cpu_to_be16(proto);
  while (acc >> 32) acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  return static_cast<u32>(acc);
}

inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum) {
  return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// The checksum of an IP header of ihl 32-bit words; 0 when a received
// header (checksum field included) is intact.
inline u16 ip_fast_csum(const void* iph, u32 ihl) { return csum_fold(csum_partial(iph, static_cast<int>(ihl * 4), 0)); }

// Updates the transport checksum field *sum of skb after 4 (or 16) bytes
// of its data changed from from to to. pseudohdr: the bytes are covered by
// the pseudo-header too, so a complete sum of the packet, or the
// pseudo-header sum a partial-checksum packet carries, changes with them.
void inet_proto_csum_replace4(u16* sum, sk_buff* skb, u32 from, u32 to, bool pseudohdr);
void inet_proto_csum_replace16(u16* sum, sk_buff* skb, const u32* from, const u32* to, bool pseudohdr);

}  // namespace zelvo
