// Socket diagnostics for inet sockets: the request and reply records of
// netlink protocol 4 for families 2 and 10, the filter programs a request
// may carry, and the per-protocol back ends (TCP's walks its hash tables).
#pragma once

#include <zelvo/netlink.h>
#include <zelvo/types.h>

namespace zelvo {

struct sock;
struct sk_buff;
struct inet_hashinfo;
struct tcp_info;

// A socket's identity; ports and addresses in network order.
struct diag_sock_id {
  u16 sport;
  u16 dport;
  u32 src[4];
  u32 dst[4];
  u32 ifindex;
  u32 cookie[2];
};
static_assert(sizeof(diag_sock_id) == 48);

// New-style request (message type 20).
struct diag_request {
  u8 family;
  u8 protocol;
  u8 ext;  // attributes wanted: bit 1 << (type - 1)
  u8 pad;
  u32 states;  // bit 1 << state
  diag_sock_id id;
};
static_assert(sizeof(diag_request) == 56);

// Old-style request (message types 18 and 19).
struct diag_old_request {
  u8 family;
  u8 src_len;
  u8 dst_len;
  u8 ext;
  diag_sock_id id;
  u32 states;
  u32 dbs;
};
static_assert(sizeof(diag_old_request) == 60);

struct diag_reply {
  u8 family;
  u8 state;
  u8 timer;  // 0 none, 1 retransmit, 2 keepalive, 3 TIME_WAIT, 4 zero-window probe
  u8 retrans;
  diag_sock_id id;
  u32 expires;  // ms
  u32 rqueue;
  u32 wqueue;
  u32 uid;
  u32 inode;
};
static_assert(sizeof(diag_reply) == 72);

inline constexpr int DIAG_REQ_BYTECODE = 1;
enum : int {
  DIAG_ATTR_MEMINFO = 1,
  DIAG_ATTR_TCP_INFO = 2,
  DIAG_ATTR_VEGASINFO = 3,
  DIAG_ATTR_CONG = 4,
  DIAG_ATTR_TOS = 5,
  DIAG_ATTR_TCLASS = 6,
  DIAG_ATTR_SKMEMINFO = 7,
  DIAG_ATTR_SHUTDOWN = 8,
};

// One operation of a filter program; operands follow it.
struct diag_bc_op {
  u8 code;
  u8 yes;
  u16 no;
};
enum : u8 {
  BC_NOP,
  BC_JMP,
  BC_SPORT_GE,
  BC_SPORT_LE,
  BC_DPORT_GE,
  BC_DPORT_LE,
  BC_AUTO,
  BC_SADDR_COND,
  BC_DADDR_COND,
};
// The operand of the address conditions; the address follows it.
struct diag_hostcond {
  u8 family;
  u8 prefix_len;
  u16 pad;
  s32 port;  // -1: any
};
static_assert(sizeof(diag_hostcond) == 8);

// A protocol's back end.
struct diag_proto_handler {
  int (*dump)(sk_buff* skb, netlink_callback* cb, const diag_request* r, const nlattr* bc);
  int (*dump_one)(sk_buff* in_skb, const nlmsghdr* nlh, const diag_request* r);
  void (*get_info)(sock* sk, diag_reply* r, tcp_info* info);
  u16 type;
};

// 0, -EINVAL for a type past the table, -EEXIST when the slot is taken.
int inet_diag_register(const diag_proto_handler* h);
void inet_diag_unregister(const diag_proto_handler* h);
// 0 when the program is well formed, else -EINVAL.
int inet_diag_bc_audit(const void* bytecode, int len);
// The connection-sock walkers the back ends are built of.
int inet_diag_dump_icsk(inet_hashinfo* hashinfo, sk_buff* skb, netlink_callback* cb, const diag_request* r,
                        const nlattr* bc);
int inet_diag_dump_one_icsk(inet_hashinfo* hashinfo, sk_buff* in_skb, const nlmsghdr* nlh, const diag_request* r);

int inet_diag_init();
void inet_diag_exit();
int tcp_diag_init();
void tcp_diag_exit();

}  // namespace zelvo
