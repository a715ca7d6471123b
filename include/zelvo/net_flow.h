// Flow dissection and the receive hash: the addresses, ports and transport
// offset of a packet read from its headers without changing it, and a hash
// of them that both directions of a connection share.
#pragma once

#include <zelvo/skbuff.h>
#include <zelvo/types.h>

namespace zelvo {

struct dissected_flow {
  u32 src;    // IPv6 addresses are folded to 32 bits
  u32 dst;
  u32 ports;  // source port in the first 16 bits, destination in the second
  u16 thoff;  // transport header, from the network header
  u8 ip_proto;
};

// Reads the flow of a packet from its network header on; false when a
// header cannot be read or the protocol is unknown.
bool skb_flow_dissect(const sk_buff* skb, dissected_flow* flow);
// Computes and stores the packet's receive hash (0 when it cannot be
// dissected); a hash over ports is marked as a layer-4 hash.
void __skb_get_rxhash(sk_buff* skb);
inline u32 skb_get_rxhash(sk_buff* skb) {
  if (!skb->l4_rxhash) __skb_get_rxhash(skb);
  return skb->rxhash;
}

// The seed of the flow hashes, drawn late in start-up.
extern u32 hashrnd;
// The final mix of a three-word lookup3 hash with a seed.
u32 flow_hash_3words(u32 a, u32 b, u32 c, u32 seed);

}  // namespace zelvo
