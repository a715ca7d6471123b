// The IPv4 sock (`inet_sock`): a sock followed by the IPv4 fields, the
// protocol switch that turns socket(2, type, protocol) into a transport,
// and the family's socket operations.
#pragma once

#include <zelvo/net/route.h>
#include <zelvo/sock.h>
#include <zelvo/types.h>

namespace zelvo {

struct sockaddr_in {
  u16 sin_family;
  u16 sin_port;  // network order
  u32 sin_addr;  // network order
  u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// IP-level socket options.
inline constexpr int SOL_IP = 0, SOL_RAW = 255, SOL_UDP = 17, SOL_ICMP = 1;
enum : int {
  IP_TOS = 1,
  IP_TTL = 2,
  IP_HDRINCL = 3,
  IP_OPTIONS = 4,
  IP_ROUTER_ALERT = 5,
  IP_RECVOPTS = 6,
  IP_RETOPTS = 7,
  IP_PKTINFO = 8,
  IP_PKTOPTIONS = 9,
  IP_MTU_DISCOVER = 10,
  IP_RECVERR = 11,
  IP_RECVTTL = 12,
  IP_RECVTOS = 13,
  IP_MTU = 14,
  IP_FREEBIND = 15,
  IP_TRANSPARENT = 19,
  IP_MINTTL = 21,
  IP_MULTICAST_IF = 32,
  IP_MULTICAST_TTL = 33,
  IP_MULTICAST_LOOP = 34,
  IP_NODEFRAG = 22,
  IP_UNICAST_IF = 50,
};
inline constexpr int ICMP_FILTER = 1;
inline constexpr u8 IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3;
// Control messages the sock asks for (inet_sock::cmsg_flags).
inline constexpr u32 IP_CMSG_PKTINFO = 1, IP_CMSG_TTL = 2, IP_CMSG_TOS = 4, IP_CMSG_RECVOPTS = 8, IP_CMSG_RETOPTS = 16;

// The corking state of a datagram being built (one in every inet_sock,
// followed there by the datagram's flow key; a one-shot datagram uses a
// temporary one).
inline constexpr u32 IPCORK_OPT = 1;  // the cork holds IP options
struct ip_cork {
  u32 flags;
  u32 addr;                    // final destination for a source route
  struct ip_options_rcu* opt;  // private copy, allocated on first use
  u32 fragsize;                // the MTU the datagram is cut for
  int length;                  // payload bytes appended so far
  ipv4_route* rt;              // owned by the cork until the packet is made
  u8 tx_flags;                 // time-stamp requests, for the first packet only
};

struct inet_sock {
  sock sk;
  u32 inet_saddr;
  s16 uc_ttl;
  u16 inet_sport;
  u16 inet_id;
  u8 tos;
  u8 min_ttl;
  u8 mc_ttl;
  u8 pmtudisc;
  u8 recv_errors : 1;
  u8 is_icsk : 1;
  u8 freebind : 1;
  u8 hdrincl : 1;
  u8 mc_loop : 1;
  u8 transparent : 1;
  u8 mc_all : 1;
  u8 nodefrag : 1;
  u8 rcv_tos;
  u32 cmsg_flags;
  int uc_index;
  int mc_index;
  u32 mc_addr;
  struct sock_mc_membership* mc_list;
  ip_cork cork;
  flow_key cork_fl;
  struct ip_options_rcu* inet_opt;  // IP_OPTIONS, replaced under the sock lock
  int rx_route_ifindex;               // where rx_route was learned
};

inline inet_sock* inet_sk(const sock* sk) { return reinterpret_cast<inet_sock*>(const_cast<sock*>(sk)); }
// The common fields under their IPv4 names.
inline u32& inet_daddr(sock* sk) { return sk->skc_daddr; }
inline u32& inet_rcv_saddr(sock* sk) { return sk->skc_rcv_saddr; }
inline u16& inet_dport(sock* sk) { return sk->skc_dport; }
inline u16& inet_num(sock* sk) { return sk->skc_num; }

// Sock states beyond closed and listening.
enum : u8 { TCP_ESTABLISHED = 1, TCP_SYN_SENT = 2, TCP_SYN_RECV = 3, TCP_CLOSE_WAIT = 8 };

// An entry of the protocol switch.
inline constexpr u8 INET_PROTOSW_REUSE = 0x01, INET_PROTOSW_PERMANENT = 0x02, INET_PROTOSW_ICSK = 0x04;
struct inet_protosw {
  list_head list;
  u16 type;
  u16 protocol;
  proto* prot;
  const socket_ops* ops;
  u8 no_check;
  u8 flags;
};
void inet_register_protosw(inet_protosw* p);
void inet_unregister_protosw(inet_protosw* p);
// The protocols of the switch list of a type, in order (for tests and /proc).
int inet_protosw_list(int type, u16* protocols, int max);

extern const socket_ops inet_dgram_ops;
extern const socket_ops inet_sockraw_ops;
extern const socket_ops inet_stream_ops;
extern int sysctl_ip_nonlocal_bind;
// Whether a connecting sock may take a new source address when its route
// goes (above 1: and say so).
extern int sysctl_ip_dynaddr;
// Looks the route of a connected sock up again when the cached one is
// stale: 0, or the lookup's error (also left as the soft error).
int inet_sk_rebuild_header(sock* sk);
// Whether received packets may find their established sock before routing.
extern int sysctl_ip_early_demux;
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_no_pmtu_disc;

int inet_release(socket* sock);
int inet_bind(socket* sock, sockaddr* uaddr, int addr_len);
int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer);
int inet_ioctl(socket* sock, u32 cmd, u32 arg);
int inet_shutdown(socket* sock, int how);
int inet_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size);
ssize_t inet_sendpage(socket* sock, page* pg, int offset, size_t size, int flags);
int inet_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);
// Options at any level, handed to the sock's proto.
int sock_common_setsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);
int sock_common_getsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);
void inet_sock_destruct(sock* sk);
int inet_ctl_sock_create(sock** sk, u16 family, u16 type, u8 protocol, net* n);
int inet_init();

// Datagram connect shared by UDP, raw and ping.
int ip4_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len);
// Run as the sock's lock is released: a connected datagram sock whose
// cached route went stale gets a fresh one (or none when there is none).
void ip4_datagram_release_cb(sock* sk);
// IP-level options.
int ip_setsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen);
int ip_getsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen);
// Queues an ICMP error for a sock that asked for them (IP_RECVERR).
void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload);
// Queues a locally detected error about a send to daddr:port for a sock
// that asked for error reports (IP_RECVERR).
void ip_local_error(sock* sk, int err, u32 daddr, u16 port, u32 info);
// Reads the error queue (MSG_ERRQUEUE).
int ip_recv_error(sock* sk, msghdr* m, int len, int* addr_len);
// The control messages asked for by the sock for a received packet.
void ip_cmsg_recv(msghdr* m, sk_buff* skb);
// A copy of the sock's IP_OPTIONS (length 0 when it has none), taken under
// the sock lock so that a packet is built from one consistent record.
void ip_sock_options(sock* sk, ip_options_rcu* copy);
// Whether the sender may use a port below 1024, broadcast, raw sockets.
inline u16 inet_sport_of(sock* sk) { return inet_sk(sk)->inet_sport; }
// The routing TOS of a sock.
inline u8 RT_CONN_FLAGS(sock* sk) { return (inet_sk(sk)->tos & 0x1E) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0); }

// ---- Router alert --------------------------------------------------------------

// Puts a raw sock on the list of socks that take forwarded packets with
// the router-alert option (on), or takes it off, calling destructor.
// 0, -EINVAL (not a raw sock of one protocol), -EADDRINUSE (already on),
// -ENOBUFS (no memory, or off while not on).
int ip_ra_control(sock* sk, int on, void (*destructor)(sock*));
// Hands a forwarded router-alert packet to the socks on the list that
// match its protocol and device; whether one of them took it.
bool ip_call_ra_chain(sk_buff* skb);

// ---- Raw sockets ----------------------------------------------------------------

extern proto raw_prot;
// Hands a received packet to every raw sock of its protocol; whether one took it.
int raw_local_deliver(sk_buff* skb, int protocol);
// Queues a packet (data at or after its IP header) whole on a raw sock.
int raw_rcv(sock* sk, sk_buff* skb);
void raw_icmp_error(sk_buff* skb, int protocol, u32 info);
int raw_proc_init();

// ---- Ping sockets ---------------------------------------------------------------

extern proto ping_prot;
// The groups allowed to create ping sockets (low, high); nobody by default.
extern u32 sysctl_ping_group_range[2];
void ping_init();
void ping_rcv(sk_buff* skb);
void ping_err(sk_buff* skb, u32 info);
int ping_proc_init();

}  // namespace zelvo
