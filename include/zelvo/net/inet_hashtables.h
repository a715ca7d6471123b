// Connection-oriented inet socks: the connection sock (`inet_connection_sock`)
// with its accept queue and timers, and the hash tables that find a received
// segment's sock (`inet_hashinfo`: established, listening and bind tables).
// The TIME_WAIT mini socks those tables also hold are in inet_timewait_sock.h.
#pragma once

#include <zelvo/list.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/inet_timewait_sock.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>

namespace zelvo {

struct inet_bind_bucket;
struct congestion_ops;
struct dst_entry;

// Sock states of a connection (the values user programs see).
enum : u8 {
  TCP_FIN_WAIT1 = 4,
  TCP_FIN_WAIT2 = 5,
  TCP_TIME_WAIT = 6,
  TCP_LAST_ACK = 9,
  TCP_CLOSING = 11,
};
constexpr u32 TCPF(u8 state) { return 1u << state; }

// A pending connection of a listener: the SYN's identity and options until
// the handshake completes, then the child sock until accept() takes it.
struct request_sock_ops;
struct listen_sock;
struct fastopen_queue;
struct tcp_cookie_values;
struct request_sock {
  request_sock* next_in_chain;
  u32 local_addr;
  u32 remote_addr;
  u16 remote_port;
  u16 mss;
  u8 send_wscale : 4;  // the peer's window scale
  u8 recv_wscale : 4;  // our own
  u8 sack_ok : 1;
  u8 ecn_ok : 1;
  u8 wscale_ok : 1;
  u8 acked : 1;
  u8 ts_ok : 1;
  u8 no_srccheck : 1;  // replies skip the source-address check (a transparent listener)
  u8 cookie_ts : 1;        // the SYN-ACK's timestamp carries a cookie (never here)
  u8 timeout_count : 7;    // SYN-ACK time-outs so far
  u32 peer_ts_recent;  // the peer's timestamp to echo
  u32 peer_isn;
  u32 recv_next;  // what the SYN-ACK acknowledges: the SYN, and its data when a Fast Open child took it
  u32 own_isn;
  u32 window_limit;  // the connection's window clamp, chosen with the first SYN-ACK
  u32 recv_window;   // offered in the SYN-ACK
  u32 expires;
  // When the first SYN-ACK went out (0: not yet, or no round-trip sample
  // to take from the handshake).
  u32 synack_time;
  u16 local_port;  // the SYN's destination port (network order)
  u32 secid;       // security identifiers (always 0 here)
  u32 peer_secid;
  u16 ipv6_offset;  // where an IPv6 request's own part starts; IPv4 requests have none (0)
  sock* child_sock;  // the child once established (a Fast Open child at once, until accepted)
  const request_sock_ops* ops;
  u8 synack_retrans;
  sock* listener;  // a Fast Open child's listener (a counted reference) until its handshake ends
  struct ip_options_rcu* saved_options;  // the SYN's IP options as a reply carries them, or null
  // Constant data the first SYN-ACK carried after its SYN: the listener's
  // cookie record holding it (a counted reference, or null) and its
  // length. Resends, the handshake's ACK and the child all go by these,
  // whatever the listener does with its own record meanwhile.
  tcp_cookie_values* synack_data_record;
  u16 synack_data_len;
};

struct request_sock_queue {
  request_sock* accept_head;  // established, waiting for accept()
  request_sock* accept_tail;
  rwlock syn_wait_lock;  // publishes listen_opt
  u8 rskq_defer_accept;
  listen_sock* listen_opt;  // the SYN table (net/core)
  fastopen_queue* fastopenq;
};

// The delayed-ACK block of a connection.
struct icsk_ack_block {
  u8 ack_flags;   // ICSK_ACK_* bits
  u8 quick_acks;  // ACKs to send at once before delaying again
  u8 interactive;  // ACKs ride on replies
  u8 ack_blocked;  // the delayed ACK fell due while a process held the sock
  u32 ack_timer_expiry;
  u32 ack_timeout;
  u32 last_recv_time;
  u16 last_seg_size;
  u16 recv_mss;
};
inline constexpr u8 ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8;
// The pending event of the retransmit timer.
inline constexpr u8 ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3;

struct flow_key;

// What a connection sock needs of its network family, so that the
// connection code is the same over IPv4 and IPv6. TCP over IPv4 fills it
// with ipv4_specific.
struct inet_csk_af_ops {
  int (*queue_xmit)(sock* sk, sk_buff* skb, flow_key* fl);
  void (*send_check)(sock* sk, sk_buff* skb);
  int (*rebuild_header)(sock* sk);
  void (*sk_rx_dst_set)(sock* sk, const sk_buff* skb);
  int (*conn_request)(sock* sk, sk_buff* skb);
  sock* (*syn_recv_sock)(sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst);
  u16 net_header_len;
  u16 sockaddr_len;
  int (*setsockopt)(sock* sk, int level, int optname, u32 optval, u32 optlen);
  int (*getsockopt)(sock* sk, int level, int optname, u32 optval, u32 optlen);
  void (*addr2sockaddr)(sock* sk, sockaddr* uaddr);
  int (*bind_conflict)(const sock* sk, const inet_bind_bucket* tb, bool relax);
};

struct inet_connection_sock {
  inet_sock icsk_inet;
  inet_bind_bucket* bind_bucket;
  request_sock_queue icsk_accept_queue;
  u32 timer_expiry;
  timer_list retransmit_timer;
  timer_list delack_timer;
  u32 icsk_rto;
  u32 pmtu_cookie;
  const congestion_ops* cong_ops;
  const inet_csk_af_ops* af_ops;
  u8 ca_state;
  u8 icsk_retransmits;
  u8 icsk_pending;
  u8 icsk_backoff;
  u8 icsk_syn_retries;
  u8 probes_out;
  u16 ext_header_len;
  icsk_ack_block icsk_ack;
  // Path-MTU probing: on for this connection; the bounds of the search
  // (the largest MTU not yet refuted, the largest one proven); the MTU of
  // the probe in flight (0: none).
  u8 mtu_probing_on;
  u32 mtu_search_high;
  u32 mtu_search_low;
  u32 mtu_probe_size;
  u32 cong_private[16];
};
inline inet_connection_sock* inet_csk(const sock* sk) {
  return reinterpret_cast<inet_connection_sock*>(const_cast<sock*>(sk));
}
template <typename T>
T* inet_csk_ca(const sock* sk) {
  static_assert(sizeof(T) <= sizeof(inet_connection_sock::cong_private));
  return reinterpret_cast<T*>(inet_csk(sk)->cong_private);
}

// ---- Hash tables ------------------------------------------------------------------

// One local port in use and the socks that own it.
struct inet_bind_bucket {
  u16 port;
  s8 fastreuse;      // -1 made by connect; 0 no fast reuse; 1 all owners reuse, none listens
  s8 fastreuseport;  // -1, 0, or 1 all owners reuse the port as fastuid
  u32 fastuid;
  int num_owners;
  hlist_node node;
  hlist_head owners;  // through sock::sk_bind_node
};

struct established_slot {
  hlist_head chain;     // full socks (sock::sk_node)
  hlist_head twchain;   // TIME_WAIT socks (tw_sock::tw_node)
};
struct bind_slot {
  spinlock lock;
  hlist_head chain;
};
inline constexpr u32 INET_LHTABLE_SIZE = 32;
struct listen_slot {
  spinlock lock;
  hlist_head head;  // listening socks (sock::sk_node)
};

struct inet_hashinfo {
  established_slot* ehash;
  spinlock* ehash_locks;
  u32 ehash_mask;
  u32 ehash_locks_mask;
  bind_slot* bhash;
  u32 bhash_size;
  kmem_cache* bind_bucket_cachep;
  listen_slot listening_hash[INET_LHTABLE_SIZE];
  atomic_t bsockets;
};

// The established hash of a connection's identity (addresses and ports in
// network order).
u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport);
inline established_slot* inet_ehash_bucket_of(inet_hashinfo* h, u32 hash) { return &h->ehash[hash & h->ehash_mask]; }
inline spinlock* inet_ehash_lockp(inet_hashinfo* h, u32 hash) { return &h->ehash_locks[hash & h->ehash_locks_mask]; }
inline u32 inet_bhashfn(const inet_hashinfo* h, u16 lport) { return lport & (h->bhash_size - 1); }

void inet_hashinfo_init(inet_hashinfo* h);
// The best listener for a segment, with a reference (dport in host order).
sock* __inet_lookup_listener(net* n, inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif);
// The established or TIME_WAIT sock of a segment's identity, with a reference.
sock* __inet_lookup_established(net* n, inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif);
inline sock* __inet_lookup(net* n, inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif) {
  u16 hnum = be16_to_cpu(dport);
  sock* sk = __inet_lookup_established(n, h, saddr, sport, daddr, hnum, dif);
  return sk ? sk : __inet_lookup_listener(n, h, saddr, sport, daddr, hnum, dif);
}
void inet_hash(sock* sk);
void inet_unhash(sock* sk);
// Adds a non-listening sock to the established table, replacing tw when given.
int __inet_hash_nolisten(sock* sk, tw_sock* tw);
inet_bind_bucket* inet_bind_bucket_create(kmem_cache* cachep, net* n, bind_slot* head, u16 snum);
void inet_bind_bucket_destroy(kmem_cache* cachep, inet_bind_bucket* tb);
void inet_bind_hash(sock* sk, inet_bind_bucket* tb, u16 snum);
void inet_put_port(sock* sk);
int __inet_inherit_port(sock* sk, sock* child);
// Picks a local port for a connecting sock (unique against established and
// TIME_WAIT socks) and hashes it; 0 or -EADDRNOTAVAIL.
int inet_hash_connect(inet_twdr* death_row, sock* sk);
void inet_get_local_port_range(int* low, int* high);

// ---- Connection socks ---------------------------------------------------------

int inet_csk_get_port(sock* sk, u16 snum);
int inet_csk_listen_start(sock* sk, int nr_table_entries);
void inet_csk_listen_stop(sock* sk);
sock* inet_csk_accept(sock* sk, int flags, int* err);
// A new child sock cloned from a listener for an accepted request, in
// SYN-RECEIVED, returned with its spinlock held (nobody else can reach it
// yet, but it is the lock its first segment is processed under).
sock* inet_csk_clone_lock(const sock* sk, const request_sock* req, gfp_t priority);
void inet_csk_init_xmit_timers(sock* sk, void (*retransmit)(unsigned long), void (*delack)(unsigned long),
                               void (*keepalive)(unsigned long));
void inet_csk_clear_xmit_timers(sock* sk);
void inet_csk_reset_xmit_timer(sock* sk, u8 what, u32 when, u32 max_when);
void inet_csk_clear_xmit_timer(sock* sk, u8 what);
void inet_csk_reset_keepalive_timer(sock* sk, u32 len);
void inet_csk_delete_keepalive_timer(sock* sk);
void inet_csk_destroy_sock(sock* sk);
// Hands an established child to the listener's accept queue.
void inet_csk_reqsk_queue_add(sock* sk, request_sock* req, sock* child);
// The accept queue is full once it holds more children than the backlog.
inline bool sk_acceptq_is_full(const sock* sk) { return sk->ack_backlog > sk->max_ack_backlog; }

// The SYN table of a listener (made by inet_csk_listen_start).
// Requests pending and those that never timed out (0 without a table).
int inet_csk_reqsk_queue_len(const sock* sk);
int inet_csk_reqsk_queue_young(const sock* sk);
// The SYN table holds as many requests as it has rows (false without a table).
bool inet_csk_reqsk_queue_is_full(const sock* sk);
// Files a request whose SYN-ACK went out; its first resend is due after
// timeout, and the listener's timer starts when it is the only one.
void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, u32 timeout);
// The request of a peer's address and port to a local address, with the
// link that points to it in *prevp; null when there is none.
request_sock* inet_csk_search_req(sock* sk, request_sock*** prevp, u16 rport, u32 raddr, u32 laddr);
// Takes a request off its row (prev is its link); the counts change in
// inet_csk_reqsk_queue_removed, which stops the listener's timer when
// the table empties. _drop does both and frees the request.
void inet_csk_reqsk_queue_unlink(sock* sk, request_sock* req, request_sock** prev);
void inet_csk_reqsk_queue_removed(sock* sk, const request_sock* req);
void inet_csk_reqsk_queue_drop(sock* sk, request_sock* req, request_sock** prev);
// Resends a request's SYN-ACK through its operations, counting it on
// success: 0 or the error.
int inet_rtx_syn_ack(sock* sk, request_sock* req);
// The listener's timer: resends the SYN-ACKs that are due, drops the
// requests that were resent too often, and runs again after interval
// while requests remain.
void inet_csk_reqsk_queue_prune(sock* parent, u32 interval, u32 timeout, u32 max_rto);
// timeout doubled count times, capped at max_timeout.
u32 inet_csk_backoff_timeout(u32 timeout, u32 count, u32 max_timeout);
int inet_csk_bind_conflict(const sock* sk, const inet_bind_bucket* tb, bool relax);
// The peer's address and port of a connection sock as a sockaddr_in.
void inet_csk_addr2sockaddr(sock* sk, sockaddr* uaddr);
// Destroys a locked child that never got into the tables.
void inet_csk_prepare_forced_close(sock* sk);
ipv4_route* inet_csk_route_req(sock* sk, flow_key* fl4, const request_sock* req);
// The route of a request's child, its flow kept as the child's own; null
// when there is none.
dst_entry* inet_csk_route_child_sock(sock* sk, sock* newsk, const request_sock* req);
// A new route for a connected sock's flow (fl4 filled), which the sock
// then holds; null when there is none.
ipv4_route* inet_csk_rebuild_route(sock* sk, flow_key* fl4);
// Lowers the path MTU of the sock's route (rebuilt when stale): the
// sock's route carrying it, or null without a route.
dst_entry* inet_csk_update_pmtu(sock* sk, u32 mtu);

extern const socket_ops inet_stream_ops;
int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
// The connect of inet_stream_connect for a caller that owns the sock.
int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_accept(socket* sock, socket* newsock, int flags);
int inet_listen(socket* sock, int backlog);

}  // namespace zelvo
