// ICMP: the header, message types and codes, error sending and the
// receive handlers.
#pragma once

#include <zelvo/net/ip.h>
#include <zelvo/types.h>

namespace zelvo {

struct __attribute__((packed)) icmphdr {
  u8 type;
  u8 code;
  u16 checksum;
  union {
    struct __attribute__((packed)) {
      u16 id;
      u16 sequence;
    } echo;
    u32 gateway;
    struct __attribute__((packed)) {
      u16 unused;
      u16 mtu;
    } frag;
  } un;
};
static_assert(sizeof(icmphdr) == 8);
inline icmphdr* icmp_hdr(const sk_buff* skb) { return reinterpret_cast<icmphdr*>(skb_transport_header(skb)); }

enum : u8 {
  ICMP_ECHOREPLY = 0,
  ICMP_DEST_UNREACH = 3,
  ICMP_SOURCE_QUENCH = 4,
  ICMP_REDIRECT = 5,
  ICMP_ECHO = 8,
  ICMP_TIME_EXCEEDED = 11,
  ICMP_PARAMETERPROB = 12,
  ICMP_TIMESTAMP = 13,
  ICMP_TIMESTAMPREPLY = 14,
  ICMP_INFO_REQUEST = 15,
  ICMP_INFO_REPLY = 16,
  ICMP_ADDRESS = 17,
  ICMP_ADDRESSREPLY = 18,
  NR_ICMP_TYPES = 18,
};
// Unreachable codes.
enum : u8 {
  ICMP_NET_UNREACH = 0,
  ICMP_HOST_UNREACH = 1,
  ICMP_PROT_UNREACH = 2,
  ICMP_PORT_UNREACH = 3,
  ICMP_FRAG_NEEDED = 4,
  ICMP_SR_FAILED = 5,
  NR_ICMP_UNREACH = 15,
};
inline constexpr u8 ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1;
// Redirect codes: for the network, the host, and each with the TOS.
inline constexpr u8 ICMP_REDIR_NET = 0, ICMP_REDIR_HOST = 1, ICMP_REDIR_NETTOS = 2, ICMP_REDIR_HOSTTOS = 3;

// The error number and whether it is hard, per unreachable code.
struct icmp_err_entry {
  int errno_;
  int fatal;
};
extern const icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1];

// Sends an ICMP error about a received packet (never about an ICMP error,
// a fragment other than the first, or a broadcast).
void icmp_send(sk_buff* skb_in, int type, int code, u32 info);
int icmp_rcv(sk_buff* skb);
void icmp_err(sk_buff* skb, u32 info);
int icmp_init();
void icmp_out_count(net* n, u8 type);
// Whether a message of the type and code may go out on the route now: the
// types in "icmp_ratemask" draw from the token bucket of the destination's
// peer record, one message per "icmp_ratelimit" ticks after a burst.
bool icmpv4_xrlim_allow(net* n, ipv4_route* rt, const flow_key* fl4, int type, int code);
// Counters of the ICMP statistics (InMsgs .. OutAddrMaskReps).
extern u32 icmp_msg_in[256];
extern u32 icmp_msg_out[256];
extern int sysctl_icmp_echo_ignore_all;
extern int sysctl_icmp_echo_ignore_broadcasts;
// Ticks between two limited messages to one destination, and the set of
// types (bit n: type n) that are limited.
extern int sysctl_icmp_ratelimit;
extern int sysctl_icmp_ratemask;

}  // namespace zelvo
