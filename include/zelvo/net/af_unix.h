// Unix domain sockets (family 1): the sock record, the shared name record,
// the name table and what the data path, descriptor passing and the
// collector of in-flight sockets share.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/fs.h>
#include <zelvo/scm.h>
#include <zelvo/sock.h>
#include <zelvo/spinlock.h>

namespace zelvo {

struct file;

inline constexpr int UNIX_PATH_MAX = 108;
inline constexpr u32 UNIX_HASH_SIZE = 256;
// The hash of a file-system name: no abstract bucket has it.
inline constexpr u32 UNIX_FS_HASH = UNIX_HASH_SIZE;

struct sockaddr_un {
  u16 sun_family;
  char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(sockaddr_un) == 110);

// Connection states of Unix socks (the connection-state numbering: they
// also appear in /proc/net/unix); TCP_CLOSE and TCP_LISTEN are shared.
inline constexpr u8 UNIX_ESTABLISHED = 1;
inline constexpr u8 UNIX_SYN_SENT = 2;

// A name, shared by the bound socket and the sockets accepted from it.
struct unix_bound_name {
  atomic_t refcount;
  int length;  // bytes of name in use, the family included
  u32 hash;
  sockaddr_un name;
};

// What every Unix packet carries in its control block.
struct unix_skb_cb {
  struct pid* sender_pid;
  const cred* sender_cred;
  scm_fp_list* passed_files;
};
static_assert(sizeof(unix_skb_cb) <= sizeof(sk_buff::cb));
inline unix_skb_cb* UNIXCB(sk_buff* skb) { return reinterpret_cast<unix_skb_cb*>(skb->cb); }

// Collector flags of a unix_sock.
enum : int { collect_candidate = 0, collect_maybe_cycle = 1 };

struct unix_sock {
  sock sk;  // first, so that a pointer to either is a pointer to both
  unix_bound_name* bound_name;
  path fs_path;
  mutex readlock;
  struct sock* partner;
  list_head gc_link;
  atomic_t inflight_count;
  spinlock state_lock;
  u32 gc_flags;
  u8 nesting_depth;
  socket_wait peer_wait;
};

inline unix_sock* unix_sk(struct sock* sk) { return reinterpret_cast<unix_sock*>(sk); }
inline struct sock* unix_peer(struct sock* sk) { return unix_sk(sk)->partner; }

inline void unix_state_lock(struct sock* sk) { spin_lock(&unix_sk(sk)->state_lock); }
inline void unix_state_unlock(struct sock* sk) { spin_unlock(&unix_sk(sk)->state_lock); }
void unix_state_double_lock(struct sock* a, struct sock* b);
void unix_state_double_unlock(struct sock* a, struct sock* b);

// The name table: buckets 0-255 bound names, 256-511 unbound sockets.
extern hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
extern spinlock unix_table_lock;

// The per-namespace limit on queued datagrams (net.unix.max_dgram_qlen).
extern int unix_max_dgram_qlen;
// Its sysctl row, registered by each namespace on set-up: 0 or -ENOMEM.
int unix_sysctl_register(net* n);
void unix_sysctl_unregister(net* n);
// Live Unix socks, counted from creation to destruction.
extern atomic_t unix_nr_socks;

extern const socket_ops unix_stream_ops;
extern const socket_ops unix_dgram_ops;
extern const socket_ops unix_seqpacket_ops;

struct sock* unix_peer_get(struct sock* sk);
long unix_inq_len(struct sock* sk);
long unix_outq_len(struct sock* sk);

// Naming and finding, shared with the data path.
int unix_mkname(sockaddr_un* sunaddr, int len, u32* hashp);
int unix_autobind(socket* sock);
struct sock* unix_find_other(net* n, sockaddr_un* sunname, int len, int type, u32 hash, int* error);
s32 unix_wait_for_peer(struct sock* other, s32 timeo);
void unix_dgram_disconnected(struct sock* sk, struct sock* other);
void unix_write_space(struct sock* sk);

// The data path.
int unix_stream_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int unix_stream_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);
int unix_dgram_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int unix_dgram_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);
int unix_seqpacket_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len);
int unix_seqpacket_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags);
u32 unix_poll(file* f, socket* sock, poll_table* wait);
u32 unix_dgram_poll(file* f, socket* sock, poll_table* wait);
int unix_ioctl(socket* sock, u32 cmd, u32 arg);
int unix_set_peek_off(struct sock* sk, int val);

// Credentials and descriptors riding in packets.
int unix_scm_to_skb(scm_cookie* scm, sk_buff* skb, bool send_fds);
void maybe_add_creds(sk_buff* skb, const socket* sock, const struct sock* other);
void unix_detach_fds(scm_cookie* scm, sk_buff* skb);
void unix_peek_fds(scm_cookie* scm, sk_buff* skb);
void unix_destruct_scm(sk_buff* skb);
// Hands the record to the receiver as control messages and descriptors, or
// flags MSG_CTRUNC and closes the files when it gave no control buffer.
void unix_scm_recv(socket* sock, msghdr* m, scm_cookie* scm, int flags);
// Whether two packets come from different senders.
bool unix_senders_differ(sk_buff* a, sk_buff* b);
void unix_set_creds_from_skb(scm_cookie* scm, sk_buff* skb);

// The collector of unreachable in-flight sockets.
struct sock* unix_get_socket(file* filp);
void unix_inflight(file* fp);
void unix_notinflight(file* fp);
void unix_gc();
void wait_for_unix_gc();
extern u32 unix_tot_inflight;

void unix_release_sock(struct sock* sk, bool embryo);

// Start-up: the family, its proto and its per-namespace files.
int af_unix_init();
// Takes the family down again (the reverse of af_unix_init).
void af_unix_exit();

}  // namespace zelvo
