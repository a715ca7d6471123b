// Socket diagnostics: netlink protocol 4, through which a monitoring
// program lists sockets and their state. The core dispatches requests to
// handlers registered per address family and gives them helpers to name a
// socket by a cookie and to report its memory counters.
#pragma once

#include <zelvo/netlink.h>
#include <zelvo/sock.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u16 TCPDIAG_GETSOCK = 18;
inline constexpr u16 DCCPDIAG_GETSOCK = 19;
inline constexpr u16 SOCK_DIAG_BY_FAMILY = 20;
inline constexpr int SOCK_DIAG_FAMILIES = 41;  // families 0 to 40

inline constexpr u32 INET_DIAG_NOCOOKIE = 0xFFFFFFFFu;

// The payload every request by family starts with.
struct sock_diag_req {
  u8 sdiag_family;
  u8 sdiag_protocol;
};

// The memory attribute: eight words in this order.
enum {
  SK_MEMINFO_RMEM_ALLOC,
  SK_MEMINFO_RCVBUF,
  SK_MEMINFO_WMEM_ALLOC,
  SK_MEMINFO_SNDBUF,
  SK_MEMINFO_FWD_ALLOC,
  SK_MEMINFO_WMEM_QUEUED,
  SK_MEMINFO_OPTMEM,
  SK_MEMINFO_BACKLOG,
  SK_MEMINFO_VARS,
};

struct sock_diag_handler {
  u8 family;
  int (*dump)(sk_buff* skb, nlmsghdr* nlh);
};

// 0, -EINVAL for a family past the table, -EBUSY when the family has one.
int sock_diag_register(const sock_diag_handler* h);
void sock_diag_unregister(const sock_diag_handler* h);
// The handler of the old inet request types (18 and 19).
void sock_diag_register_inet_compat(int (*fn)(sk_buff* skb, nlmsghdr* nlh));
void sock_diag_unregister_inet_compat(int (*fn)(sk_buff* skb, nlmsghdr* nlh));

// A socket's cookie is its identity; the all-ones pair names no socket.
void sock_diag_save_cookie(const sock* sk, u32* cookie);
int sock_diag_check_cookie(const sock* sk, const u32* cookie);
// Appends the memory attribute of the socket with the given type.
int sock_diag_put_meminfo(const sock* sk, sk_buff* skb, int attrtype);

// The kernel socket's input.
void sock_diag_rcv(sk_buff* skb);
int sock_diag_init();
void sock_diag_exit();

}  // namespace zelvo
