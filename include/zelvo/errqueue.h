// The extended-error record of a sock's error queue: kept in the control
// block of each queued packet and handed to the reader as a control
// message (ICMP errors, transmit time stamps).
#pragma once

#include <zelvo/skbuff.h>
#include <zelvo/types.h>

namespace zelvo {

struct sock_extended_err {
  u32 ee_errno;
  u8 ee_origin;
  u8 ee_type;
  u8 ee_code;
  u8 ee_pad;
  u32 ee_info;
  u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16);

inline constexpr u8 SO_EE_ORIGIN_LOCAL = 1;
inline constexpr u8 SO_EE_ORIGIN_ICMP = 2;
inline constexpr u8 SO_EE_ORIGIN_TIMESTAMPING = 4;

// In the packet's control block: the record, then where the offender's
// address lies (from the network header) and its port.
struct sock_exterr_skb {
  sock_extended_err ee;
  u16 addr_offset;
  u16 port;
};
static_assert(sizeof(sock_exterr_skb) <= sizeof(sk_buff::cb));

inline sock_exterr_skb* SKB_EXT_ERR(sk_buff* skb) { return reinterpret_cast<sock_exterr_skb*>(skb->cb); }

}  // namespace zelvo
