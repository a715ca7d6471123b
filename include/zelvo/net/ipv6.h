// The IPv6 services that stay in the kernel without an IPv6 module: the
// address-event chain, address classification, walks over extension
// headers and their options, the UDP checksum set-up, fragment
// identifications, and the protocol and offload tables a loadable IPv6
// fills.
#pragma once

#include <asm/atomic.h>
#include <zelvo/notifier.h>
#include <zelvo/types.h>

namespace zelvo {

struct sk_buff;
struct udphdr;
struct inet_offload;

struct in6_addr {
  union {
    u8 s6_addr[16];
    u16 s6_addr16[8];
    u32 s6_addr32[4];
  };
};

struct ipv6hdr {
  u8 priority_version;  // version in the high nibble
  u8 flow_lbl[3];
  u16 payload_len;
  u8 nexthdr;
  u8 hop_limit;
  in6_addr saddr;
  in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);

// The start every extension header shares; its length in 8-byte units
// beyond the first 8 (the authentication header counts 4-byte units).
struct ipv6_opt_hdr {
  u8 nexthdr;
  u8 hdrlen;
};
inline u32 ipv6_optlen(const ipv6_opt_hdr* h) { return (h->hdrlen + 1u) << 3; }

struct ipv6_rt_hdr {
  u8 nexthdr;
  u8 hdrlen;
  u8 type;
  u8 segments_left;
};

struct frag_hdr {
  u8 nexthdr;
  u8 reserved;
  u16 frag_off;  // network order: offset in 8-byte units above 3 flag bits
  u32 identification;
};

inline constexpr u8 NEXTHDR_HOP = 0, NEXTHDR_TCP = 6, NEXTHDR_UDP = 17, NEXTHDR_ROUTING = 43, NEXTHDR_FRAGMENT = 44,
                    NEXTHDR_AUTH = 51, NEXTHDR_NONE = 59, NEXTHDR_DEST = 60;
// The home-address destination option.
inline constexpr u8 IPV6_TLV_HAO = 201;

// __ipv6_addr_type: type bits below, scope in bits 16-23.
inline constexpr int IPV6_ADDR_ANY = 0x0000, IPV6_ADDR_UNICAST = 0x0001, IPV6_ADDR_MULTICAST = 0x0002,
                     IPV6_ADDR_LOOPBACK = 0x0010, IPV6_ADDR_LINKLOCAL = 0x0020, IPV6_ADDR_SITELOCAL = 0x0040,
                     IPV6_ADDR_COMPATv4 = 0x0080, IPV6_ADDR_MAPPED = 0x1000;
inline constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01, IPV6_ADDR_SCOPE_LINKLOCAL = 0x02,
                     IPV6_ADDR_SCOPE_SITELOCAL = 0x05, IPV6_ADDR_SCOPE_GLOBAL = 0x0e;
inline constexpr int ipv6_addr_scope_type(int scope) { return scope << 16; }

// ipv6_find_hdr flags: a fragment header was passed (out); stop at an
// authentication header when no target is given (in); a routing header
// with no segments left does not count (in).
inline constexpr int IP6_FH_F_FRAG = 0x1, IP6_FH_F_AUTH = 0x2, IP6_FH_F_SKIP_RH = 0x4;

// What a loadable IPv6 registers per transport protocol.
struct inet6_protocol {
  int (*handler)(sk_buff* skb);
  u32 flags;
};

// The part of an IPv6 route that fragment identifications need.
inline constexpr u32 RTF_NOPEER = 0x40;
struct rt6_info {
  in6_addr rt6i_dst;
  u32 rt6i_flags;
};

extern atomic_notifier_head inet6addr_chain;
int register_inet6addr_notifier(notifier_block* nb);
int unregister_inet6addr_notifier(notifier_block* nb);
int inet6addr_notifier_call_chain(u32 event, void* data);

int __ipv6_addr_type(const in6_addr* addr);

bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, u16* frag_offp);
int ipv6_find_hdr(const sk_buff* skb, u32* offset, int target, u16* fragoff, int* flags);
int ipv6_find_tlv(const sk_buff* skb, int offset, int type);
int ip6_find_1stfragopt(sk_buff* skb, u8** nexthdr);

// The IPv6 pseudo-header (addresses, length, protocol) added to sum,
// folded and complemented.
u16 csum_ipv6_magic(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto, u32 sum);
int udp6_csum_init(sk_buff* skb, udphdr* uh, int proto);

extern atomic_t ipv6_fragmentation_id;
void ipv6_select_ident(frag_hdr* fhdr, rt6_info* rt);

extern const inet6_protocol* inet6_protos[256];
extern const inet_offload* inet6_offloads[256];
int inet6_add_protocol(const inet6_protocol* prot, u8 protocol);
int inet6_del_protocol(const inet6_protocol* prot, u8 protocol);
int inet6_add_offload(const inet_offload* prot, u8 protocol);
int inet6_del_offload(const inet_offload* prot, u8 protocol);

}  // namespace zelvo
