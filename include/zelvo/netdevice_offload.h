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

// Kept in a packet's control block while it is segmented: where its link
// header starts (head room at segmentation time).
struct skb_gso_cb {
  int mac_offset;
};
inline constexpr u32 SKB_GSO_CB_OFFSET = 32;
inline skb_gso_cb* SKB_GSO_CB(sk_buff* skb) { return reinterpret_cast<skb_gso_cb*>(skb->cb + SKB_GSO_CB_OFFSET); }
// And on the head of a segment list on its way to the driver: the
// destructor the segments' list replaced.
struct dev_gso_cb {
  void (*destructor)(sk_buff* skb);
};
inline dev_gso_cb* DEV_GSO_CB(sk_buff* skb) { return reinterpret_cast<dev_gso_cb*>(skb->cb); }

// Segmentation types (feature bit - 16) whose segments carry TCP headers.
inline constexpr u32 SKB_GSO_TCPV4 = 1u << 0;
inline constexpr u32 SKB_GSO_TCPV6 = 1u << 4;
// UDP datagrams cut into IP fragments.
inline constexpr u32 SKB_GSO_UDP = 1u << 1;
// From an untrusted source: the segment count is to be recomputed.
inline constexpr u32 SKB_GSO_DODGY = 1u << 2;
// TCP whose CWR flag stays on the first segment only.
inline constexpr u32 SKB_GSO_TCP_ECN = 1u << 3;
inline constexpr u32 SKB_GSO_GRE = 1u << 6;

// Whether the features include every segmentation feature of the packet.
inline bool net_gso_ok(u64 features, u32 gso_type) {
  u64 need = static_cast<u64>(gso_type) << 16;
  return (features & need) == need;
}
inline bool skb_gso_ok(const sk_buff* skb, u64 features) {
  return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
         (!skb_shinfo(skb)->frag_list || (features & NETIF_F_FRAGLIST));
}
inline bool skb_is_gso(const sk_buff* skb) { return skb_shinfo(skb)->gso_size != 0; }
// A segmentation packet the device cannot take whole.
inline bool netif_needs_gso(const sk_buff* skb, u64 features) {
  return skb_is_gso(skb) && (!skb_gso_ok(skb, features) || skb->ip_summed != CHECKSUM_PARTIAL);
}

// Cuts a segmentation packet into segments through the segmentation
// handler of its ethertype (past any VLAN headers): the list, null when
// the device can take the packet after all, or an error pointer
// (-EPROTONOSUPPORT without a handler, -EINVAL for a truncated VLAN header).
sk_buff* __skb_gso_segment(sk_buff* skb, u64 features, bool tx_path);
inline sk_buff* skb_gso_segment(sk_buff* skb, u64 features) { return __skb_gso_segment(skb, features, true); }
sk_buff* skb_mac_gso_segment(sk_buff* skb, u64 features);
// Destructor of a segment list's head: frees the segments still chained
// on it, then runs the destructor it replaced.
void dev_gso_skb_destructor(sk_buff* skb);

}  // namespace zelvo
