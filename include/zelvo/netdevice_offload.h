// Transmit offload decisions: what a device can do for one packet, and the
// checksum the core completes in software when the device cannot.
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

namespace zelvo {

// Whether features let the device checksum packets of this ethertype
// (network order).
bool can_checksum_protocol(u64 features, u16 protocol);
// The device's features usable for this packet: limited for VLAN-tagged
// packets, without segmentation past the device's segment count, without
// checksums and scatter-gather when the checksum needed is not offered.
u64 netif_skb_features(const sk_buff* skb);
// Completes a partial checksum in software: 0, -EINVAL for a segmentation
// packet, or the error of making the header private.
int skb_checksum_help(sk_buff* skb);
// Rate-limited report of a packet whose offload state is impossible.
void skb_warn_bad_offload(const sk_buff* skb);

}  // namespace zelvo
