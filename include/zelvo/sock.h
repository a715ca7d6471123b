// The protocol-level socket (`sock`) that every family attaches to its
// BSD-layer socket, and the `proto` record through which a protocol plugs
// into the generic code: allocation, initialisation, references, the
// ownership lock with its backlog, the default wake-ups, socket-level
// options and the memory charged to a sock.
#pragma once

#include <asm/atomic.h>
#include <zelvo/cred.h>
#include <zelvo/ktime.h>
#include <zelvo/list.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct proto;
struct socket_filter;
struct dst_entry;
struct pid;

// Sockets that may use the emergency memory reserve (swap over the
// network); while it is 0 the allocators skip their reserve bookkeeping.
extern int memalloc_socks;
// Sockets that want receive timestamps; packets are stamped while non-zero.
extern atomic_t netstamp_needed;
// One user more, or one fewer, of receive timestamps.
void net_enable_timestamp();
void net_disable_timestamp();

// Core buffer settings (net.core sysctls).
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;

// Sock flag bits (sock::sk_flags).
enum sock_flags : int {
  SOCK_DEAD = 0,
  SOCK_DONE = 1,
  SOCK_URGINLINE = 2,
  SOCK_KEEPOPEN = 3,
  SOCK_LINGER = 4,
  SOCK_BROADCAST = 6,
  SOCK_TIMESTAMP = 7,
  SOCK_ZAPPED = 8,
  SOCK_USE_WRITE_QUEUE = 9,
  SOCK_DBG = 10,
  SOCK_RCVTSTAMP = 11,
  SOCK_RCVTSTAMPNS = 12,
  SOCK_LOCALROUTE = 13,
  SOCK_QUEUE_SHRUNK = 14,  // sent buffers were freed: a writer may have room
  SOCK_MEMALLOC = 15,
  SOCK_TIMESTAMPING_TX_HARDWARE = 16,
  SOCK_TIMESTAMPING_TX_SOFTWARE = 17,
  SOCK_TIMESTAMPING_RX_HARDWARE = 18,
  SOCK_TIMESTAMPING_RX_SOFTWARE = 19,
  SOCK_TIMESTAMPING_SOFTWARE = 20,
  SOCK_TIMESTAMPING_RAW_HARDWARE = 21,
  SOCK_TIMESTAMPING_SYS_HARDWARE = 22,
  SOCK_FASYNC = 23,
  SOCK_RXQ_OVFL = 24,
  SOCK_WIFI_STATUS = 26,
  SOCK_NOFCS = 27,
  SOCK_FILTER_LOCKED = 28,
};

// User locks (sock::user_locks).
inline constexpr u8 SOCK_SNDBUF_LOCK = 1, SOCK_RCVBUF_LOCK = 2, SOCK_BINDADDR_LOCK = 4, SOCK_BINDPORT_LOCK = 8;
inline constexpr u8 RCV_SHUTDOWN = 1, SEND_SHUTDOWN = 2, SHUTDOWN_MASK = 3;

// Sock states used by the generic code.
enum : u8 { TCP_CLOSE = 7, TCP_LISTEN = 10 };


// The smallest buffers a user may ask for, and the default sizes.
inline constexpr int SOCK_MIN_SNDBUF = 2048;
inline constexpr int SOCK_MIN_RCVBUF = 256;

struct socket_lock {
  spinlock slock;
  int owned;
  waitqueue_head wq;
};

// Address reuse of a sock: none, by SO_REUSEADDR, or forced (a repaired
// connection takes back its port whoever holds it).
inline constexpr u8 SK_NO_REUSE = 0, SK_CAN_REUSE = 1, SK_FORCE_REUSE = 2;

struct sock {
  // Common part (shared with time-wait records).
  u32 skc_daddr;
  u32 skc_rcv_saddr;
  u32 skc_hash;
  u16 skc_dport;
  u16 skc_num;
  u16 sk_family;
  volatile u8 sk_state;
  u8 sk_reuse : 4;  // SK_NO_REUSE, SK_CAN_REUSE or SK_FORCE_REUSE
  u8 sk_reuseport : 4;
  int sk_bound_dev_if;
  hlist_node sk_bind_node;
  proto* sk_prot;
  net* sk_net;
  hlist_node sk_node;
  int sk_tx_queue_mapping;
  atomic_t sk_refcnt;

  socket_lock sk_lock;
  skb_queue receive_queue;
  struct {
    atomic_t rmem_alloc;
    int len;
    sk_buff* head;
    sk_buff* tail;
  } sk_backlog;
  int sk_forward_alloc;
  u32 rx_hash;
  atomic_t sk_drops;
  int sk_rcvbuf;
  socket_filter* sk_filter;
  socket_wait* sk_wq;
  void* xfrm_policies[2];
  u32 sk_flags;
  dst_entry* rx_route;
  dst_entry* sk_dst_cache;
  spinlock sk_dst_lock;
  atomic_t sk_wmem_alloc;
  atomic_t sk_omem_alloc;
  int sndbuf;
  skb_queue write_queue;
  u32 sk_shutdown : 2;
  u32 sk_no_check : 2;
  u32 user_locks : 4;
  u32 sk_protocol : 8;
  u32 sk_type : 16;
  int wmem_queued;
  gfp_t sk_allocation;
  u64 sk_route_caps;
  u64 sk_route_nocaps;
  int sk_gso_type;
  u32 sk_gso_max_size;
  u16 sk_gso_max_segs;
  int rcvlowat;
  u32 linger_time;
  skb_queue sk_error_queue;
  proto* sk_prot_creator;
  rwlock sk_callback_lock;
  int sk_err;
  int err_soft;
  u16 ack_backlog;
  u16 max_ack_backlog;
  u32 sk_priority;
  pid* sk_peer_pid;
  const cred* sk_peer_cred;
  s32 sk_rcvtimeo;
  s32 sk_sndtimeo;
  void* sk_protinfo;
  timer_list sk_timer;
  ktime_t sk_stamp;
  socket* sk_socket;
  void* sk_user_data;
  page_frag sk_frag;  // the page that small copies of this sock are cut from
  sk_buff* send_head;
  s32 sk_peek_off;
  int write_pending;
  u32 sk_mark;

  void (*state_change)(sock* sk);
  void (*data_ready)(sock* sk, int bytes);
  void (*sk_write_space)(sock* sk);
  void (*sk_error_report)(sock* sk);
  int (*sk_backlog_rcv)(sock* sk, sk_buff* skb);
  void (*sk_destruct)(sock* sk);
};

struct proto {
  void (*close)(sock* sk, long timeout);
  int (*connect)(sock* sk, sockaddr* uaddr, int addr_len);
  int (*disconnect)(sock* sk, int flags);
  sock* (*accept)(sock* sk, int flags, int* err);
  int (*ioctl)(sock* sk, int cmd, u32 arg);
  int (*init)(sock* sk);
  void (*destroy)(sock* sk);
  void (*shutdown)(sock* sk, int how);
  int (*setsockopt)(sock* sk, int level, int optname, u32 optval, u32 optlen);
  int (*getsockopt)(sock* sk, int level, int optname, u32 optval, u32 optlen);
  int (*sendmsg)(kiocb* iocb, sock* sk, msghdr* m, size_t len);
  int (*recvmsg)(kiocb* iocb, sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len);
  int (*sendpage)(sock* sk, page* pg, int offset, size_t size, int flags);
  int (*bind)(sock* sk, sockaddr* uaddr, int addr_len);
  int (*backlog_rcv)(sock* sk, sk_buff* skb);
  void (*release_cb)(sock* sk);
  void (*mtu_reduced)(sock* sk);
  void (*hash)(sock* sk);
  void (*unhash)(sock* sk);
  void (*rehash)(sock* sk);
  int (*get_port)(sock* sk, u16 snum);
  void (*clear_sk)(sock* sk, int size);

  int inuse_idx;
  void (*enter_memory_pressure)(sock* sk);
  atomic_t* memory_allocated;
  atomic_t* sockets_allocated;
  int* memory_pressure;
  long* sysctl_mem;
  int* sysctl_wmem;
  int* sysctl_rmem;
  int max_header;
  bool no_autobind;
  kmem_cache* slab;
  u32 obj_size;
  u32 slab_flags;
  module* owner;
  char name[32];
  list_head node;
};

// ---- Flags, references, identity ------------------------------------------------

inline bool sock_flag(const sock* sk, sock_flags flag) { return (sk->sk_flags >> flag) & 1; }
inline void sock_set_flag(sock* sk, sock_flags flag) { sk->sk_flags |= 1u << flag; }
inline void sock_reset_flag(sock* sk, sock_flags flag) { sk->sk_flags &= ~(1u << flag); }
inline void sock_valbool_flag(sock* sk, sock_flags flag, int valbool) {
  if (valbool) sock_set_flag(sk, flag);
  else sock_reset_flag(sk, flag);
}

inline net* sock_net(const sock* sk) { return sk->sk_net; }
inline void sock_hold(sock* sk) { atomic_inc(&sk->sk_refcnt); }
inline void __sock_put(sock* sk) { atomic_dec_return(&sk->sk_refcnt); }
void sk_free(sock* sk);
inline void sock_put(sock* sk) {
  if (atomic_dec_return(&sk->sk_refcnt) == 0) sk_free(sk);
}

// ---- Allocation and initialisation ----------------------------------------------

sock* sk_alloc(net* n, int family, gfp_t priority, proto* prot);
void sock_init_data(socket* sock, struct sock* sk);
void sk_common_release(sock* sk);
// Releases the socket of a kernel sock (one a service created for itself).
void sk_release_kernel(sock* sk);
void sock_orphan(sock* sk);
void sock_graft(sock* sk, socket* parent);

// ---- Ownership lock ----------------------------------------------------------------

void lock_sock_nested(sock* sk, int subclass);
inline void lock_sock(sock* sk) { lock_sock_nested(sk, 0); }
void release_sock(sock* sk);
// Takes ownership cheaply when no process owns the sock: returns false with
// the spinlock held (bottom halves off) for unlock_sock_fast to drop, or
// true after waiting for ownership as lock_sock does.
bool lock_sock_fast(sock* sk);
void unlock_sock_fast(sock* sk, bool slow);
// A copy of a sock for a new connection, its spinlock held (the caller
// releases it), with empty queues, no charges and two references; null
// when memory ran out.
sock* sk_clone_lock(const sock* sk, gfp_t priority);
// Installs an output route and takes the capabilities of its device.
void sk_setup_caps(sock* sk, dst_entry* dst);
inline void sk_reset_txq(sock* sk) { sk->sk_tx_queue_mapping = -1; }
inline bool sock_owned_by_user(const sock* sk) { return sk->sk_lock.owned != 0; }
// Appends to the backlog of a sock a process owns; -ENOBUFS when the
// backlog and receive queue together pass limit.
int sk_add_backlog(sock* sk, sk_buff* skb, u32 limit);
// Runs the backlog hook on a packet from the memory reserves, for a sock
// allowed them, with the task allowed them too meanwhile.
int __sk_backlog_rcv(sock* sk, sk_buff* skb);
// The backlog hook, through __sk_backlog_rcv for reserve packets.
inline int sk_backlog_rcv(sock* sk, sk_buff* skb) {
  if (memalloc_socks && skb->pfmemalloc) return __sk_backlog_rcv(sk, skb);
  return sk->sk_backlog_rcv(sk, skb);
}
int sk_wait_data(sock* sk, s32* timeo);

// ---- Wake-ups -------------------------------------------------------------------------

inline bool wq_has_sleeper(socket_wait* wq) { return wq && waitqueue_active(&wq->wait); }
inline waitqueue_head* sk_sleep(sock* sk) { return &sk->sk_wq->wait; }
int sk_wake_async(sock* sk, int how, int band);
// Sends SIGURG to the owner of the sock's file, and the asynchronous
// notice of urgent data when the file asked for one.
void sk_send_sigurg(sock* sk);

// Switches receive stamping (flag SOCK_TIMESTAMP or
// SOCK_TIMESTAMPING_RX_SOFTWARE) on for the sock.
void sock_enable_timestamp(sock* sk, sock_flags flag);
// Copies the receive stamp of the last packet to the user's timeval
// (timespec): 0, -ENOENT when none was taken yet, or -EFAULT.
int sock_get_timestamp(sock* sk, u32 userstamp);
int sock_get_timestampns(sock* sk, u32 userstamp);

// ---- Identity ----------------------------------------------------------------------------

// The owner and inode number of the sock's socket; user 0 and inode 0 for
// an orphan.
kuid_t sock_i_uid(sock* sk);
unsigned long sock_i_ino(sock* sk);

// ---- Memory ----------------------------------------------------------------------------

// Page accounting: protocols with a page pool and its limits charge the
// memory of their packets in pages to the pool, ahead of use, in the sock's
// forward allocation.
inline constexpr int SK_MEM_QUANTUM = 4096;
inline constexpr int SK_MEM_SEND = 0, SK_MEM_RECV = 1;
// Charges size bytes (kind SK_MEM_SEND or SK_MEM_RECV) as whole pages to
// the pool: 1 allowed, 0 refused.
int __sk_mem_schedule(sock* sk, int size, int kind);
// Returns the whole pages of the forward allocation to the pool.
void __sk_mem_reclaim(sock* sk);
// Shrinks a send buffer the user did not size towards half of what is
// queued, never below the minimum.
void sk_stream_moderate_sndbuf(sock* sk);
// Makes sure the fragment has room, taking a new page when it has none;
// false (the protocol told of memory pressure) when no page could be had.
bool sk_page_frag_refill(sock* sk, page_frag* pfrag);
bool sk_has_account(const sock* sk);
inline bool sk_wmem_schedule(sock* sk, int size) {
  return !sk_has_account(sk) || size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
// Packets from the memory reserves are always taken: they carry what a
// memory-reserve sock needs to free memory.
inline bool sk_rmem_schedule(sock* sk, const sk_buff* skb, int size) {
  return !sk_has_account(sk) || size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) ||
         (skb && skb->pfmemalloc);
}
// Lets the sock allocate from the memory reserves (a sock that memory
// reclaim depends on), counted in memalloc_socks; and takes that back.
void sk_set_memalloc(sock* sk);
void sk_clear_memalloc(sock* sk);
inline void sk_mem_charge(sock* sk, int size) {
  if (sk_has_account(sk)) sk->sk_forward_alloc -= size;
}
inline void sk_mem_uncharge(sock* sk, int size) {
  if (sk_has_account(sk)) sk->sk_forward_alloc += size;
}
inline void sk_mem_reclaim(sock* sk) {
  if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM) __sk_mem_reclaim(sk);
}

inline int sk_rmem_alloc_get(const sock* sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }
inline int sk_wmem_alloc_get(const sock* sk) { return atomic_read(&sk->sk_wmem_alloc) - 1; }
void skb_set_owner_r(sk_buff* skb, sock* sk);
void skb_set_owner_w(sk_buff* skb, sock* sk);
void sock_rfree(sk_buff* skb);
void sock_wfree(sk_buff* skb);
// Destructor of a packet an early demultiplexer gave a sock: drops the
// packet's reference on that sock or TIME_WAIT sock.
void sock_edemux(sk_buff* skb);
void* sock_kmalloc(sock* sk, int size, gfp_t priority);
void sock_kfree_s(sock* sk, void* mem, int size);
sk_buff* sock_wmalloc(sock* sk, u32 size, int force, gfp_t priority);
sk_buff* sock_rmalloc(sock* sk, u32 size, int force, gfp_t priority);
// A send buffer of header_len + data_len bytes charged to the sock, waiting
// for room in the send buffer up to the send time-out (not with noblock);
// null with *errcode: a pending error, -EPIPE after a send shutdown,
// -EAGAIN, -EINTR/-ERESTARTSYS, -ENOBUFS.
sk_buff* sock_alloc_send_pskb(sock* sk, u32 header_len, u32 data_len, int noblock, int* errcode);
sk_buff* sock_alloc_send_skb(sock* sk, u32 size, int noblock, int* errcode);
// Queues a packet on the receive queue (charging it); 0, -ENOMEM when the
// receive buffer is full, or the filter's -EPERM.
int sock_queue_rcv_skb(sock* sk, sk_buff* skb);
// Delivers a packet to a sock found by lookup, whose reference it puts:
// processed at once, or put on the backlog while a process owns the sock;
// dropped (0) when the filter refuses it or the queues are full. The
// result of processing otherwise.
int sk_receive_skb(sock* sk, sk_buff* skb, int nested);
// Receive steering: the socket remembers its flow's hash from a received
// packet and records, whenever it consumes data, the CPU it is read on.
inline void sock_rps_save_rxhash(sock* sk, const sk_buff* skb) {
  if (skb->rxhash && sk->rx_hash != skb->rxhash) sk->rx_hash = skb->rxhash;
}
void sock_rps_record_flow(const sock* sk);
int sock_queue_err_skb(sock* sk, sk_buff* skb);
// The receive stamps the sock asks for (SO_TIMESTAMP, SO_TIMESTAMPNS,
// SO_TIMESTAMPING) as control messages of m; with drops, also the count of
// packets the sock had dropped when this one was queued (SO_RXQ_OVFL).
// Without any stamp option the packet's time only becomes the sock's last
// receive stamp.
void __sock_recv_timestamp(msghdr* m, sock* sk, sk_buff* skb);
void __sock_recv_ts_and_drops(msghdr* m, sock* sk, sk_buff* skb);
// The transmit time stamps the sock wants, as SKBTX_* flags; 0.
int sock_tx_timestamp(const sock* sk, u8* tx_flags);
inline int sock_error(sock* sk) {
  if (!sk->sk_err) return 0;
  int err = __atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_RELAXED);
  return -err;
}
inline s32 sock_rcvtimeo(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
inline s32 sock_sndtimeo(const sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
int sock_intr_errno(s32 timeo);

// ---- Socket-level options -----------------------------------------------------------

int sock_setsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);
int sock_getsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);

// Socket-level option numbers (MIPS).
enum : int {
  SO_DEBUG = 0x0001,
  SO_REUSEADDR = 0x0004,
  SO_KEEPALIVE = 0x0008,
  SO_DONTROUTE = 0x0010,
  SO_BROADCAST = 0x0020,
  SO_LINGER = 0x0080,
  SO_OOBINLINE = 0x0100,
  SO_REUSEPORT = 0x0200,
  SO_TYPE = 0x1008,
  SO_STYLE = SO_TYPE,
  SO_ERROR = 0x1007,
  SO_SNDBUF = 0x1001,
  SO_RCVBUF = 0x1002,
  SO_SNDLOWAT = 0x1003,
  SO_RCVLOWAT = 0x1004,
  SO_SNDTIMEO = 0x1005,
  SO_RCVTIMEO = 0x1006,
  SO_ACCEPTCONN = 0x1009,
  SO_PROTOCOL = 0x1028,
  SO_DOMAIN = 0x1029,
  SO_NO_CHECK = 11,
  SO_PRIORITY = 12,
  SO_BSDCOMPAT = 14,
  SO_PASSCRED = 17,
  SO_PEERCRED = 18,
  SO_BINDTODEVICE = 25,
  SO_ATTACH_FILTER = 26,
  SO_DETACH_FILTER = 27,
  SO_GET_FILTER = SO_ATTACH_FILTER,
  SO_PEERNAME = 28,
  SO_TIMESTAMP = 29,
  SO_PEERSEC = 30,
  SO_SNDBUFFORCE = 31,
  SO_RCVBUFFORCE = 33,
  SO_PASSSEC = 34,
  SO_TIMESTAMPNS = 35,
  SO_MARK = 36,
  SO_TIMESTAMPING = 37,
  SO_RXQ_OVFL = 40,
  SO_WIFI_STATUS = 41,
  SO_PEEK_OFF = 42,
  SO_NOFCS = 43,
  SO_LOCK_FILTER = 44,
  SO_SELECT_ERR_QUEUE = 45,
};

// ---- Generic socket operations ---------------------------------------------------------

int sock_no_bind(socket* sock, sockaddr* addr, int len);
int sock_no_connect(socket* sock, sockaddr* addr, int len, int flags);
int sock_no_socketpair(socket* a, socket* b);
int sock_no_accept(socket* sock, socket* newsock, int flags);
int sock_no_getname(socket* sock, sockaddr* addr, int* len, int peer);
u32 sock_no_poll(file* f, socket* sock, poll_table* pt);
int sock_no_ioctl(socket* sock, u32 cmd, u32 arg);
int sock_no_listen(socket* sock, int backlog);
int sock_no_shutdown(socket* sock, int how);
int sock_no_setsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);
int sock_no_getsockopt(socket* sock, int level, int optname, u32 optval, u32 optlen);
int sock_no_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int sock_no_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags);
// The proto's recvmsg with MSG_DONTWAIT split out of the flags; the
// address length it reports becomes the message's.
int sock_common_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);
int sock_no_mmap(file* f, socket* sock, vm_area_struct* vma);
ssize_t sock_no_sendpage(socket* sock, page* pg, int offset, size_t size, int flags);

// ---- Datagram receive --------------------------------------------------------------------

// The next packet of the receive queue, waiting for it up to the receive
// time-out (not at all with MSG_DONTWAIT); null with *err set, 0 when the
// receive side was shut. With MSG_PEEK the packet stays queued and a
// reference is returned: the first one that *off does not cover, *off
// then being the offset into it. *peeked tells whether a reader had
// already peeked at it.
sk_buff* __skb_recv_datagram(sock* sk, u32 flags, int* peeked, int* off, int* err);
// The same from offset 0, not waiting when noblock.
sk_buff* skb_recv_datagram(sock* sk, u32 flags, int noblock, int* err);
void skb_free_datagram(sock* sk, sk_buff* skb);
// Frees a received packet whose memory is returned under the sock's lock;
// a packet others still use only loses one reference.
void skb_free_datagram_locked(sock* sk, sk_buff* skb);
// Discards a packet taken from the receive queue (one that failed its
// checksum), counting a drop; when flags peeked, it is unlinked if still
// first in the queue, else -ENOENT.
int skb_kill_datagram(sock* sk, sk_buff* skb, u32 flags);
int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int size);
// size bytes of the packet from offset into the vector from its byte
// to_offset on, leaving the vector as it is: 0 or -EFAULT.
int skb_copy_datagram_const_iovec(const sk_buff* skb, int offset, const iovec* to, int to_offset, int size);
// The reverse: len bytes of the vector from from_offset into the packet
// from offset on (linear part, fragments, fragment list): 0 or -EFAULT.
int skb_copy_datagram_from_iovec(sk_buff* skb, int offset, const iovec* from, int from_offset, int len);
// Copies the data after hlen bytes of header into the vector while
// checking the packet's checksum: 0, -EINVAL (bad sum) or -EFAULT.
int skb_copy_and_csum_datagram_iovec(sk_buff* skb, int hlen, iovec* iov);
// The folded sum of the first len bytes with the stored one: 0 for good
// data, which is then marked as checked.
u16 __skb_checksum_complete_head(sk_buff* skb, int len);
u16 __skb_checksum_complete(sk_buff* skb);
u32 datagram_poll(file* f, socket* sock, poll_table* wait);
// Delivers the sender's credentials as SCM_CREDENTIALS when the socket asks.
void sock_recv_creds(msghdr* m, socket* sock, const ucred* creds);

// Protocols registered for /proc/net/protocols and their in-use counters.
int proto_register(proto* prot, int alloc_slab);
void proto_unregister(proto* prot);
void sock_prot_inuse_add(net* n, proto* prot, int val);
int sock_prot_inuse_get(net* n, proto* prot);

}  // namespace zelvo
