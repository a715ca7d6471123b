// The socket option of cookie transactions: its user record and the calls
// that set and read it.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct sock;

inline constexpr int TCP_COOKIE_TRANSACTIONS = 15;
// Flags of the record: always expect the peer's cookie; never send one;
// on read also SYN data received and SYN data sent.
inline constexpr u16 TCP_COOKIE_IN_ALWAYS = 0x1, TCP_COOKIE_OUT_NEVER = 0x2, TCP_S_DATA_IN_FLAG = 0x4,
                     TCP_S_DATA_OUT_FLAG = 0x8;
inline constexpr u32 TCP_MSS_DESIRED = 1220, TCP_COOKIE_VALUE_MAX = 536;

struct tcp_cookie_transactions {
  u16 flags;
  u8 reserved;
  u8 cookie_wanted;    // 0 (the setting) or an even size from 8 to 16
  u16 syn_data_wanted;  // at most TCP_MSS_DESIRED
  u16 used;             // bytes of value: constant SYN data on write, the cookie pair on read
  u8 value[TCP_COOKIE_VALUE_MAX];
};
static_assert(sizeof(tcp_cookie_transactions) == 544);

int tcp_cookie_setsockopt(sock* sk, u32 optval, u32 optlen);
int tcp_cookie_getsockopt(sock* sk, u32 optval, u32 optlen, u32 len);

}  // namespace zelvo
