// IPv4 packets: the header, protocol numbers, the receive handlers of the
// transports, and the input and output paths of the IP layer.
#pragma once

#include <zelvo/net/inet_checksum.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/types.h>

namespace zelvo {

struct net;
struct msghdr;
struct page;
struct ipv4_route;
struct ip_cork;
struct sock;
struct net_device;
struct packet_type;
struct flow_key;
struct ipv4_route;

// Protocol numbers.
enum : u8 {
  IPPROTO_IP = 0,
  IPPROTO_ICMP = 1,
  IPPROTO_IGMP = 2,
  IPPROTO_IPIP = 4,
  IPPROTO_TCP = 6,
  IPPROTO_UDP = 17,
  IPPROTO_DCCP = 33,
  IPPROTO_GRE = 47,
  IPPROTO_ESP = 50,
  IPPROTO_AH = 51,
  IPPROTO_COMP = 108,
  IPPROTO_SCTP = 132,
  IPPROTO_MH = 135,
  IPPROTO_UDPLITE = 136,
  IPPROTO_RAW = 255,
};
inline constexpr int IPPROTO_MAX = 256;

// The IPv4 header as it lies in a packet (fields in network order).
struct __attribute__((packed)) iphdr {
  u8 ihl_version;  // low nibble: header length in words; high nibble: 4
  u8 tos;
  u16 tot_len;
  u16 id;
  u16 frag_off;
  u8 ttl;
  u8 protocol;
  u16 check;
  u32 saddr;
  u32 daddr;

  u8 ihl() const { return ihl_version & 0xF; }
  u8 version() const { return ihl_version >> 4; }
};
static_assert(sizeof(iphdr) == 20);

// Fragment field bits (host order).
inline constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1FFF;
inline constexpr int IPDEFTTL = 64;
inline constexpr u32 INADDR_ANY = 0;
inline constexpr u32 INADDR_BROADCAST = 0xFFFFFFFF;

inline iphdr* ip_hdr(const sk_buff* skb) { return reinterpret_cast<iphdr*>(skb_network_header(skb)); }
inline u32 ip_hdrlen(const sk_buff* skb) { return ip_hdr(skb)->ihl() * 4u; }

// Address classes (addresses in network order).
inline constexpr u32 htonl_c(u32 v) { return __builtin_bswap32(v); }
inline bool ipv4_is_multicast(u32 a) { return (a & htonl_c(0xF0000000)) == htonl_c(0xE0000000); }
inline bool ipv4_is_lbcast(u32 a) { return a == htonl_c(0xFFFFFFFF); }
inline bool ipv4_is_zeronet(u32 a) { return (a & htonl_c(0xFF000000)) == 0; }
inline bool ipv4_is_loopback(u32 a) { return (a & htonl_c(0xFF000000)) == htonl_c(0x7F000000); }
inline bool ipv4_is_local_multicast(u32 a) { return (a & htonl_c(0xFFFFFF00)) == htonl_c(0xE0000000); }
// The mask of a prefix length (network order).
inline u32 inet_make_mask(int logmask) { return logmask ? htonl_c(~((1u << (32 - logmask)) - 1)) : 0; }
inline int inet_mask_len(u32 mask) {
  u32 hmask = __builtin_bswap32(mask);
  return hmask ? 32 - __builtin_ctz(hmask) : 0;
}

// The parsed options of a packet: offsets of each option from the start of
// the IP header (0: absent) and what still has to be filled in.
struct ip_options {
  u32 faddr;
  u32 nexthop;
  u8 optlen;
  u8 srr;
  u8 rr;
  u8 ts;
  u8 is_strictroute : 1;
  u8 srr_is_hit : 1;
  u8 is_changed : 1;
  u8 rr_needaddr : 1;
  u8 ts_needtime : 1;
  u8 ts_needaddr : 1;
  u8 router_alert;
  u8 cipso;
  u8 __pad2;
};
static_assert(sizeof(ip_options) == 16);

// Option types.
enum : u8 {
  IPOPT_END = 0,
  IPOPT_NOOP = 1,
  IPOPT_RR = 7,
  IPOPT_TIMESTAMP = 68,
  IPOPT_LSRR = 131,
  IPOPT_CIPSO = 134,
  IPOPT_SSRR = 137,
  IPOPT_RA = 148,
};
inline constexpr u8 IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3;

// The control block of a received IPv4 packet.
struct inet_skb_parm {
  ip_options opt;
  u32 iif;
  u16 flags;
  u16 frag_max_size;
};
inline inet_skb_parm* IPCB(const sk_buff* skb) {
  return reinterpret_cast<inet_skb_parm*>(const_cast<char*>(skb->cb));
}
// What IP_PKTINFO reports of a received datagram, kept behind the
// transport's control block until the reader takes the datagram: the
// interface it came in by and this host's address toward its sender.
struct in_pktinfo_cb {
  s32 ifindex;
  u32 spec_dst;
};
inline constexpr u32 PKTINFO_CB_OFFSET = 32;
inline in_pktinfo_cb* PKTINFO_SKB_CB(const sk_buff* skb) {
  return reinterpret_cast<in_pktinfo_cb*>(const_cast<char*>(skb->cb) + PKTINFO_CB_OFFSET);
}
static_assert(PKTINFO_CB_OFFSET >= sizeof(inet_skb_parm) && PKTINFO_CB_OFFSET + sizeof(in_pktinfo_cb) <= 48);
// Fills it for a datagram about to be queued to a UDP or raw sock.
void ipv4_pktinfo_prepare(sk_buff* skb);
inline constexpr u16 IPSKB_FORWARDED = 1, IPSKB_XFRM_TRANSFORMED = 4, IPSKB_FRAG_COMPLETE = 8;
// Set on a packet whose size was already checked on entry to an IPsec tunnel.
inline constexpr u16 IPSKB_XFRM_TUNNEL_SIZE = 2;

// A transport's receive handlers.
struct inet_protocol {
  void (*early_demux)(sk_buff* skb);
  int (*handler)(sk_buff* skb);
  void (*err_handler)(sk_buff* skb, u32 info);
  u32 no_policy : 1;
  u32 netns_ok : 1;
};
extern const inet_protocol* inet_protos[IPPROTO_MAX];
int inet_add_protocol(const inet_protocol* prot, u8 protocol);
int inet_del_protocol(const inet_protocol* prot, u8 protocol);

// A transport's segmentation handlers, called by the IPv4 ones with the
// packet's data at the transport header.
struct inet_offload {
  sk_buff* (*gso_segment)(sk_buff* skb, u64 features);
  int (*gso_send_check)(sk_buff* skb);
  // Receive merging past the IPv4 header (see packet_offload).
  sk_buff** (*gro_receive)(sk_buff** head, sk_buff* skb);
  int (*gro_complete)(sk_buff* skb);
};
extern const inet_offload* inet_offloads[IPPROTO_MAX];
// 0, or -1 when the slot is taken (or, on removal, holds another).
int inet_add_offload(const inet_offload* prot, u8 protocol);
int inet_del_offload(const inet_offload* prot, u8 protocol);
// Registers UDP's handlers and IPv4's with the device layer.
int ipv4_offload_init();

// ---- Options ------------------------------------------------------------------------

// Parses and checks the options of a received packet (after its IP header)
// into opt, filling its record-route and time-stamp slots; 0, or -EINVAL
// after sending a parameter problem that points at the bad byte.
int ip_options_compile(net* n, ip_options* opt, sk_buff* skb);
// Source routing of a received packet with a source-route option: hops
// that are this host's addresses are consumed, the first one beyond
// becomes the packet's next hop and route. 0, or -EINVAL (after a
// parameter problem for a strict route this host cannot follow, or for a
// malformed address list).
int ip_options_rcv_srr(sk_buff* skb);
// Milliseconds since midnight UTC in network order, as time stamps carry.
u32 inet_current_timestamp();

// Options given by a user (a socket option or a control message): the
// parsed record followed by its option bytes, padded to a multiple of 4.
// ip_options_compile without a packet finds the bytes right behind opt.
inline constexpr int IP_OPTIONS_MAX = 40;
struct ip_options_rcu {
  rcu_head rcu;
  ip_options opt;
  u8 data[IP_OPTIONS_MAX];
};
inline u8* ip_options_data(ip_options* opt) { return reinterpret_cast<u8*>(opt + 1); }
// Replaces *optp by the options in the bytes (kernel or user memory),
// compiled as a user's: 0, -ENOMEM, -EFAULT or -EINVAL (*optp kept).
int ip_options_get(net* n, ip_options_rcu** optp, const u8* data, int optlen);
int ip_options_get_from_user(net* n, ip_options_rcu** optp, u32 data, int optlen);
// Writes opt into the header of an outgoing packet (after its 20 bytes),
// the final destination daddr into a source route's last slot, and this
// host's address (the packet's source) and the time into record-route and
// time-stamp slots; a fragment's record route and time stamp become
// no-operation bytes.
void ip_options_build(sk_buff* skb, const ip_options* opt, u32 daddr, ipv4_route* rt, bool is_frag);
// The options a reply to skb carries, in dopt (offsets from a 20-byte
// header, bytes behind dopt): 0, or -EINVAL for a malformed slot.
int ip_options_echo(ip_options* dopt, sk_buff* skb);
// Turns the options of skb's header that are not copied into every
// fragment into no-operation bytes.
void ip_options_fragment(sk_buff* skb);
// Takes back the per-hop changes ip_options_echo's input received.
void ip_options_undo(ip_options* opt);

// ---- Receive ----------------------------------------------------------------------

int ip_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
int ip_local_deliver(sk_buff* skb);
extern packet_type ip_packet_type;

// ---- Output ------------------------------------------------------------------------

// Sends a packet whose IP header is complete but for the length and checksum
// through its route's output.
int ip_local_out(sk_buff* skb);
int __ip_local_out(sk_buff* skb);
int ip_output(sk_buff* skb);
// Input of routes to other hosts: the packet is forwarded.
int ip_forward(sk_buff* skb);
// Output of local multicast and broadcast routes on non-loopback devices.
int ip_mc_output(sk_buff* skb);
// Fills the identification field of a header for the route: a header with
// don't-fragment from a connected sock takes the sock's own counter (which
// then advances by 1 + more), any other one the per-destination counter.
// more is the number of further packets the header stands for.
void ip_select_ident(iphdr* iph, ipv4_route* rt, sock* sk, int more = 0);
// The TTL a sock sends with over the route: its own, else the route's
// hop-limit metric, else the default.
int ip_select_ttl(const sock* sk, const ipv4_route* rt);
// Whether packets of the sock over the route get don't-fragment.
bool ip_dont_fragment(const sock* sk, const ipv4_route* rt);
// Recomputes the header checksum.
void ip_send_check(iphdr* iph);

// Sends a segment of a connected sock (TCP): routes it with the packet's
// route, the sock's cached one or a lookup (which fills fl4 and caches the
// result in the sock), writes the IP header with the sock's options, and
// sends it. 0, a positive congestion code, or a negative error
// (-EHOSTUNREACH without a route).
int ip_queue_xmit(sock* sk, sk_buff* skb, flow_key* fl4);
// Adds an IP header from saddr to daddr (with options when opt is given,
// bytes right behind the record) to a packet that carries its route, and
// sends it: the result of ip_local_out. SYN-ACKs of a listening sock.
int ip_build_and_send_pkt(sk_buff* skb, sock* sk, u32 saddr, u32 daddr, const ip_options* opt);

// A reply sent without a sock of its own: the transport header and data
// (kernel memory), the partial sum the caller already has (pseudo-header
// and any fields it summed), where the checksum goes (in 16-bit words from
// the transport header; negative: nowhere), the interface it is bound to
// and its TOS.
inline constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;
struct ip_reply_arg {
  const void* data;
  int len;
  int flags;
  u32 csum;
  int csumoffset;
  int bound_dev_if;
  u8 tos;
};
// Answers skb from saddr to daddr with arg's data (len bytes), echoing its
// IP options, through this CPU's reply sock. A reply that cannot be routed
// or built is not sent.
void ip_send_unicast_reply(net* n, sk_buff* skb, u32 daddr, u32 saddr, const ip_reply_arg* arg, unsigned int len);

// Builds an IPv4 datagram of transport header hlen (written by the caller
// at the returned buffer's transport header) followed by length bytes that
// getfrag copies, routed over rt; the buffer, or an error pointer. When the
// datagram is larger than the route's MTU it is sent as fragments.
struct ip_datagram {
  sock* sk;
  ipv4_route* rt;
  u32 saddr;
  u32 daddr;
  u8 protocol;
  u8 tos;
  int ttl;
  bool df;
  // Options written after the header (bytes right behind the record), or
  // none; with a source route the packet flies to its first hop and daddr
  // is the final destination.
  const ip_options* opt = nullptr;
};
using ip_getfrag_t = int (*)(void* from, u8* to, int offset, int len, u32* csum);
// Sends a datagram: the transport header bytes (already filled) and the
// payload; 0 or a negative error. The header's checksum slot is left to
// the caller through fill_check, run on the linear packet before sending.
int ip_send_datagram(const ip_datagram* d, const void* thdr, int thlen, ip_getfrag_t getfrag, void* from,
                     int length, void (*fill_check)(sk_buff* skb, const ip_datagram* d, void* arg), void* arg);

// Sends a packet that is complete (header included) over the route; raw
// sockets with their own header.
int ip_send_hdrinc(sk_buff* skb);

// ---- Building datagrams and corking ----------------------------------------------

// What one send asks of the IP layer besides the sock's own settings: the
// source address, the output interface, IP options (owned by the caller)
// and time-stamp requests.
struct ip_send_params {
  u32 addr;
  int oif;
  ip_options_rcu* opt;
  u8 tx_flags;
};
// Fills ipc from the IP-level control messages of a send: 0, or -EINVAL
// for a malformed or unknown one, or the options' error.
int ip_cmsg_send(net* n, msghdr* m, ip_send_params* ipc);
// The options of a send on sk: those of its control messages (then
// *own_opt, and the caller frees them), else the sock's own, copied into
// sock_opt. 0 or the control messages' error.
int ip_send_options(sock* sk, msghdr* m, ip_send_params* ipc, ip_options_rcu* sock_opt, bool* own_opt);

// Copies len bytes of from at offset into to; unless the packet's checksum
// is left to the device, adds their sum to skb->csum (rotated when odd is
// odd). 0 or a negative error.
using ip_getfrag_fn = int (*)(void* from, char* to, int offset, int len, int odd, sk_buff* skb);
// The copier for a message's user I/O vectors (from is the msghdr).
int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb);
// The copier for a reply's kernel buffer (from is the ip_reply_arg).
int ip_reply_glue_bits(void* from, char* to, int offset, int len, int odd, sk_buff* skb);

// Appends length bytes (the first append with transhdrlen bytes of room
// for the transport header) to the sock's corked datagram, cutting it into
// fragment-sized packets on the write queue. *rtp moves into the cork on
// the first append.
int ip_append_data(sock* sk, flow_key* fl4, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                   ip_send_params* ipc, ipv4_route** rtp, u32 flags);
// Appends size bytes of a page (scatter-gather devices only).
int ip_append_page(sock* sk, flow_key* fl4, page* pg, int offset, size_t size, u32 flags);
// Joins the packets of a queue into one datagram with a fragment list and
// writes its IP header; releases the cork. Null when the queue is empty.
sk_buff* __ip_make_skb(sock* sk, flow_key* fl4, skb_queue* queue, ip_cork* cork);
// A whole datagram built at once with a temporary cork: the packet, null
// for a probe, or an error pointer.
sk_buff* ip_make_skb(sock* sk, flow_key* fl4, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                     ip_send_params* ipc, ipv4_route** rtp, u32 flags);
// Sends a made datagram: 0 or a negative error (OutDiscards counted).
int ip_send_skb(net* n, sk_buff* skb);
// Makes and sends the sock's corked datagram.
int ip_push_pending_frames(sock* sk, flow_key* fl4);
// Drops the sock's corked datagram and releases the cork.
void ip_flush_pending_frames(sock* sk);

// Fragmentation of a packet larger than the MTU; output is called per fragment.
int ip_fragment(sk_buff* skb, int (*output)(sk_buff*));
// Gives a fragment what travels with its datagram: packet type, priority,
// link protocol, route (the fragment's previous one released), device,
// mark and the IP control block.
void ip_copy_metadata(sk_buff* to, const sk_buff* from);
// Reassembly of a received fragment: the whole datagram in *skb when
// complete (0), -EINPROGRESS while pieces are missing, or an error.
int ip_defrag(sk_buff** pskb, u32 user);
inline constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1, IP_DEFRAG_AF_PACKET = 196613;
// For a packet socket's fanout: a packet that is not an IPv4 fragment (or
// cannot be examined) comes back as it is; a fragment is taken (nullptr)
// until the datagram is whole, which then comes back.
sk_buff* ip_check_defrag(sk_buff* skb, u32 user);
int ipfrag_init();
// The queued fragments' memory (for sockstat).
int ip_frag_mem(net* n);
int ip_frag_nqueues(net* n);
// IPv4's reassembly queues (<zelvo/net/inet_frag.h>): the family, and the
// memory, limits and time-out of its namespace state.
struct frag_family;
struct frag_netns;
extern frag_family ip4_frags;
extern frag_netns ip4_frags_net;
// How many other fragments from a source a queue may miss between two of its
// own before it starts over (0: no limit).
extern int sysctl_ipfrag_max_dist;

}  // namespace zelvo
