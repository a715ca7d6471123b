// UDP: the sock, the port tables, the header and the transport calls.
#pragma once

#include <zelvo/list.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/spinlock.h>

namespace zelvo {

struct file;
struct socket;
struct poll_table;

struct __attribute__((packed)) udphdr {
  u16 source;
  u16 dest;
  u16 len;
  u16 check;
};
static_assert(sizeof(udphdr) == 8);
inline udphdr* udp_hdr(const sk_buff* skb) { return reinterpret_cast<udphdr*>(skb_transport_header(skb)); }

// Options at level SOL_UDP (and 136 for UDP-Lite).
inline constexpr int UDP_CORK = 1, UDP_ENCAP = 100, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11;
// Encapsulation types of UDP_ENCAP: ESP behind an eight-byte zero marker,
// plain ESP in UDP (both decapsulated by IPsec), and a type that is only
// recorded.
inline constexpr u16 UDP_ENCAP_ESPINUDP_NON_IKE = 1, UDP_ENCAP_ESPINUDP = 2, UDP_ENCAP_RECORD_ONLY = 3;
// udp_inet_sock::lite_flags bits.
inline constexpr u8 UDPLITE_BIT = 1, UDPLITE_SEND_CC = 2, UDPLITE_RECV_CC = 4;

struct udp_inet_sock {
  inet_sock inet;
  int corked_family;  // a corked datagram's address family, 0 when none
  u32 cork_option;    // UDP_CORK set
  u16 encap_mode;     // UDP_ENCAP's value, 0: datagrams are never decapsulated
  u16 pending_length;      // bytes of the corked datagram, its header included
  u16 lite_send_coverage;  // UDP-Lite send coverage
  u16 lite_recv_coverage;  // UDP-Lite minimum receive coverage
  u8 lite_flags;           // UDP-Lite: the sock is one, coverages set
  // Sees each datagram first while encap_mode is set: 1 passes it on as
  // plain UDP; 0 or less means it took it (minus a protocol to hand the
  // packet on to).
  int (*encap_receive_hook)(sock* sk, sk_buff* skb);
  // Told when a sock with an encapsulation mode is destroyed.
  void (*encap_destroy_hook)(sock* sk);
};

// The control block of a received datagram: the IP one, then UDP-Lite's
// checksum coverage.
struct udp_skb_cb {
  inet_skb_parm header;
  u16 cscov;
  u8 partial_cov;
};
static_assert(sizeof(udp_skb_cb) <= PKTINFO_CB_OFFSET);
inline udp_skb_cb* UDP_SKB_CB(sk_buff* skb) { return reinterpret_cast<udp_skb_cb*>(skb->cb); }
inline udp_inet_sock* udp_sk(const sock* sk) { return reinterpret_cast<udp_inet_sock*>(const_cast<sock*>(sk)); }

// A port table: chains of socks by local port (hash, through sk_node) and
// by a hash of local address and port (hash2, through sk_bind_node); both
// arrays have mask + 1 slots and come from one allocation.
struct udp_hash_slot {
  hlist_head head;
  int count;
  spinlock lock;
};
struct udp_table {
  udp_hash_slot* hash;
  udp_hash_slot* hash2;
  u32 mask;
  u32 log;
};
// A bound UDP sock's hash word holds its local port (low half) and its
// address-port hash (high half).
inline u16 udp_port_hash(const sock* sk) { return static_cast<u16>(sk->skc_hash); }
inline u16 udp_portaddr_hash(const sock* sk) { return static_cast<u16>(sk->skc_hash >> 16); }
// The address-port hash of a local address and port (host order).
u32 udp4_portaddr_hash(u32 addr, u16 port);
// Whether two socks' bound addresses clash: unless both are set, always.
bool ipv4_rcv_saddr_equal(const sock* sk, const sock* sk2);
// The proto's clear hook for UDP socks: zeroes a new sock but for the
// forward links of its port chain and its address-port chain.
void sk_prot_clear_portaddr_nulls(sock* sk, int size);
// Binds sk to port (0: an automatic one) and hashes it; wildcard_hash is
// the address-port hash of the wildcard address and port. 0 when bound, 1
// when the port is taken or no automatic port is free.
int udp_lib_get_port(sock* sk, u16 port, bool (*addr_conflict)(const sock*, const sock*), u32 wildcard_hash);
int udp_v4_get_port(sock* sk, u16 port);
void udp_lib_unhash(sock* sk);
void udp_lib_hash(sock* sk);
// Moves a bound sock to the address chain of new_hash.
void udp_lib_rehash(sock* sk, u16 new_hash);
// After the bound address changed: the sock joins its new address chain.
void udp_v4_rehash(sock* sk);
// The sock a datagram goes to, with a reference held, or null. Ports are in
// network order.
sock* __udp4_lib_lookup(net* n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, udp_table* t);
sock* udp4_lib_lookup(net* n, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
extern udp_table udp_table_v4;
extern udp_table udplite_table;
extern proto udp_prot;
extern proto udplite_prot;
extern int sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;
extern u32 uhash_entries;

// The length of the first queued datagram whose checksum holds (0: none);
// bad ones before it are dropped and counted.
int first_packet_length(sock* sk);
// The datagram poll, readable for a blocking file only while a good
// datagram waits.
u32 udp_poll(file* f, socket* sock, poll_table* wait);

void udp_table_init(udp_table* table, const char* name);
void udp_init();
void udplite4_register();
// Turns on the receive path's encapsulation step, for good.
void udp_encap_enable();
int udp_rcv(sk_buff* skb);
int udplite_rcv(sk_buff* skb);
void udp_err(sk_buff* skb, u32 info);

// Fragmentation offload (data at the UDP header): the send check leaves the
// pseudo-header's sum for a partial checksum; the cut completes the
// checksum and returns the pieces (null when the device cuts it itself,
// or an error pointer).
int udp4_ufo_send_check(sk_buff* skb);
sk_buff* udp4_ufo_fragment(sk_buff* skb, u64 features);
void udplite_err(sk_buff* skb, u32 info);
int udp_proc_init();
int udplite_proc_init();
extern u32 udplite_statistics[];
// The local port range for automatic ports (host order, inclusive).
extern int sysctl_local_ports[2];
extern u8* sysctl_local_reserved_ports;
// Whether automatic port choice must pass port by.
inline bool port_reserved(u16 port) {
  return sysctl_local_reserved_ports && (sysctl_local_reserved_ports[port / 8] >> (port % 8)) & 1;
}

}  // namespace zelvo
