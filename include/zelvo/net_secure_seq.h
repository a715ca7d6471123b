// Keyed hashes of connection identities: initial TCP sequence numbers,
// ephemeral-port offsets and IP identification seeds (and their IPv6
// forms), all keyed by one 64-byte secret drawn late in start-up.
// Addresses and ports are taken as held in the headers (network order).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// The key: all zero until net_secret_init ran.
extern u32 net_secret[16];
int net_secret_init();

// Initial sequence numbers: a keyed hash of the identity plus a clock that
// advances by one every 64 ns of real time (wrapping after about 274 s).
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u32 secure_ip_id(u32 daddr);
u32 secure_ipv6_port_ephemeral(const u32* saddr, const u32* daddr, u16 dport);
u32 secure_ipv6_id(const u32* daddr);
// Advances by one every 64 ns of real time for one identity.
u32 secure_tcpv6_sequence_number(const u32* saddr, const u32* daddr, u16 sport, u16 dport);

}  // namespace zelvo
