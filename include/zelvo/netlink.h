// Netlink: datagram sockets of family 16 between user programs and kernel
// services, addressed by port ids and multicast groups; the message framing
// every service shares, the request walk with its acknowledgements, and the
// dumps that stream long answers over several receive calls.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/nlattr.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/types.h>

namespace zelvo {

struct module;
struct net;
struct notifier_block;

inline constexpr int MAX_LINKS = 32;

// Protocols.
inline constexpr int NETLINK_ROUTE = 0;
inline constexpr int NETLINK_USERSOCK = 2;
inline constexpr int NETLINK_SOCK_DIAG = 4;
inline constexpr int NETLINK_FIB_LOOKUP = 10;
inline constexpr int NETLINK_GENERIC = 16;

// Table flags of a protocol (nl_kernel_config::flags).
inline constexpr unsigned int NL_CFG_F_NONROOT_RECV = 1u << 0;
inline constexpr unsigned int NL_CFG_F_NONROOT_SEND = 1u << 1;

// Socket options of level 270.
inline constexpr int NETLINK_ADD_MEMBERSHIP = 1;
inline constexpr int NETLINK_DROP_MEMBERSHIP = 2;
inline constexpr int NETLINK_PKTINFO = 3;
inline constexpr int NETLINK_BROADCAST_ERROR = 4;
inline constexpr int NETLINK_NO_ENOBUFS = 5;

// ---- Addresses and messages ---------------------------------------------------

struct sockaddr_nl {
  u16 nl_family;
  u16 nl_pad;
  u32 nl_pid;
  u32 nl_groups;
};
static_assert(sizeof(sockaddr_nl) == 12);

struct nlmsghdr {
  u32 nlmsg_len;
  u16 nlmsg_type;
  u16 nlmsg_flags;
  u32 nlmsg_seq;
  u32 nlmsg_pid;
};
static_assert(sizeof(nlmsghdr) == 16);

inline constexpr u16 NLM_F_REQUEST = 0x1;
inline constexpr u16 NLM_F_MULTI = 0x2;
inline constexpr u16 NLM_F_ACK = 0x4;
inline constexpr u16 NLM_F_ECHO = 0x8;
inline constexpr u16 NLM_F_DUMP_INTR = 0x10;
inline constexpr u16 NLM_F_ROOT = 0x100;
inline constexpr u16 NLM_F_MATCH = 0x200;
inline constexpr u16 NLM_F_DUMP = NLM_F_ROOT | NLM_F_MATCH;
inline constexpr u16 NLM_F_REPLACE = 0x100;
inline constexpr u16 NLM_F_EXCL = 0x200;
inline constexpr u16 NLM_F_CREATE = 0x400;
inline constexpr u16 NLM_F_APPEND = 0x800;

inline constexpr u16 NLMSG_NOOP = 1;
inline constexpr u16 NLMSG_ERROR = 2;
inline constexpr u16 NLMSG_DONE = 3;
inline constexpr u16 NLMSG_MIN_TYPE = 16;

inline constexpr int NLMSG_ALIGNTO = 4;
inline constexpr int NLMSG_ALIGN(int len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
inline constexpr int NLMSG_HDRLEN = NLMSG_ALIGN(sizeof(nlmsghdr));
inline constexpr int NLMSG_LENGTH(int len) { return len + NLMSG_HDRLEN; }
inline constexpr int NLMSG_SPACE(int len) { return NLMSG_ALIGN(NLMSG_LENGTH(len)); }
inline constexpr u32 NLMSG_DEFAULT_SIZE = 3904;  // a page less the buffer's overhead
inline constexpr u32 NLMSG_GOODSIZE = NLMSG_DEFAULT_SIZE;

struct nlmsgerr {
  s32 error;
  nlmsghdr msg;
};

inline void* nlmsg_data(const nlmsghdr* nlh) {
  return reinterpret_cast<u8*>(const_cast<nlmsghdr*>(nlh)) + NLMSG_HDRLEN;
}
inline int nlmsg_len(const nlmsghdr* nlh) { return static_cast<int>(nlh->nlmsg_len) - NLMSG_HDRLEN; }
inline constexpr int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
inline constexpr int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
// The attributes behind a family header of hdrlen bytes, and their length.
inline nlattr* nlmsg_attrdata(const nlmsghdr* nlh, int hdrlen) {
  return reinterpret_cast<nlattr*>(static_cast<u8*>(nlmsg_data(nlh)) + NLMSG_ALIGN(hdrlen));
}
inline int nlmsg_attrlen(const nlmsghdr* nlh, int hdrlen) { return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen); }
// Parses the attributes behind a family header; -EINVAL when the message
// is shorter than the header.
int nlmsg_parse(const nlmsghdr* nlh, int hdrlen, nlattr** tb, int maxtype, const nla_policy* policy);
inline nlattr* nlmsg_find_attr(const nlmsghdr* nlh, int hdrlen, int attrtype) {
  return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), attrtype);
}

inline nlmsghdr* nlmsg_hdr(const sk_buff* skb) { return reinterpret_cast<nlmsghdr*>(skb->data); }
inline sk_buff* nlmsg_new(u32 payload, gfp_t flags) { return alloc_skb(static_cast<u32>(nlmsg_total_size(static_cast<int>(payload))), flags); }
// Appends a header and payload room; the caller checked the room.
nlmsghdr* __nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int len, int flags);
// The same, or null when the buffer lacks the room.
nlmsghdr* nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int payload, int flags);
inline int nlmsg_end(sk_buff* skb, nlmsghdr* nlh) {
  nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<u8*>(nlh));
  return static_cast<int>(skb->len);
}
// Removes a partly built message.
inline void nlmsg_cancel(sk_buff* skb, nlmsghdr* nlh) { skb_trim(skb, static_cast<u32>(reinterpret_cast<u8*>(nlh) - skb->data)); }

// Nested attributes and single values.
inline nlattr* nla_nest_start(sk_buff* skb, int attrtype) {
  nlattr* start = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
  if (nla_put(skb, attrtype, 0, nullptr) < 0) return nullptr;
  return start;
}
inline int nla_nest_end(sk_buff* skb, nlattr* start) {
  start->nla_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<u8*>(start));
  return static_cast<int>(skb->len);
}
inline void nla_nest_cancel(sk_buff* skb, nlattr* start) {
  skb_trim(skb, static_cast<u32>(reinterpret_cast<u8*>(start) - skb->data));
}
inline int nla_put_u8(sk_buff* skb, int type, u8 v) { return nla_put(skb, type, sizeof v, &v); }
inline int nla_put_u16(sk_buff* skb, int type, u16 v) { return nla_put(skb, type, sizeof v, &v); }
inline int nla_put_u32(sk_buff* skb, int type, u32 v) { return nla_put(skb, type, sizeof v, &v); }
inline int nla_put_u64(sk_buff* skb, int type, u64 v) { return nla_put(skb, type, sizeof v, &v); }
int nla_put_string(sk_buff* skb, int type, const char* s);
inline u8 nla_get_u8(const nlattr* nla) { return *static_cast<const u8*>(nla_data(nla)); }
inline u16 nla_get_u16(const nlattr* nla) {
  u16 v;
  __builtin_memcpy(&v, nla_data(nla), sizeof v);
  return v;
}
inline u32 nla_get_u32(const nlattr* nla) {
  u32 v;
  __builtin_memcpy(&v, nla_data(nla), sizeof v);
  return v;
}

// ---- Packet control block --------------------------------------------------------

struct netlink_skb_parms {
  ucred creds;
  u32 portid;
  u32 dst_group;
  sock* sk;  // the sending socket, on delivery to a kernel socket
};
static_assert(sizeof(netlink_skb_parms) <= sizeof(sk_buff::cb));
inline netlink_skb_parms& NETLINK_CB(sk_buff* skb) { return *reinterpret_cast<netlink_skb_parms*>(skb->cb); }
inline u32 NETLINK_CREDS_PID(sk_buff* skb) { return NETLINK_CB(skb).creds.pid; }

// ---- Dumps ----------------------------------------------------------------------------

struct netlink_callback {
  sk_buff* skb;
  const nlmsghdr* nlh;
  int (*dump)(sk_buff* skb, netlink_callback* cb);
  int (*done)(netlink_callback* cb);
  void* data;
  module* module;
  u16 family;
  u16 min_dump_alloc;
  u32 prev_seq;
  u32 seq;
  s32 args[6];
};

struct nl_dump_request {
  int (*dump)(sk_buff* skb, netlink_callback* cb);
  int (*done)(netlink_callback* cb);
  void* data;
  module* module;
  u16 min_dump_alloc;
};

// Marks the message interrupted when the dumped data changed between rounds.
inline void nl_dump_check_consistent(netlink_callback* cb, nlmsghdr* nlh) {
  if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
}

// ---- Sockets -------------------------------------------------------------------------------

struct nl_kernel_config {
  unsigned int groups;
  unsigned int flags;
  void (*input)(sk_buff* skb);
  mutex* cb_mutex;
  void (*bind)(int group);
};
using netlink_kernel_cfg = nl_kernel_config;

// The netlink socket record: a sock followed by the netlink state.
struct netlink_endpoint {
  sock sk;
  u32 portid;
  u32 dst_portid;
  u32 dst_group;
  u32 flags;
  u32 subscriptions;
  u32 ngroups;
  u32* groups;
  u32 state;
  waitqueue_head wait;
  netlink_callback* cb;
  mutex* cb_mutex;
  mutex cb_def_mutex;
  void (*netlink_rcv)(sk_buff* skb);
  void (*netlink_bind)(int group);
  module* module;
};

inline constexpr u32 NETLINK_KERNEL_SOCKET = 0x1;
inline constexpr u32 NETLINK_RECV_PKTINFO = 0x2;
inline constexpr u32 NETLINK_BROADCAST_SEND_ERROR = 0x4;
inline constexpr u32 NETLINK_RECV_NO_ENOBUFS = 0x8;

inline netlink_endpoint* nlk_sk(sock* sk) { return reinterpret_cast<netlink_endpoint*>(sk); }

// Released user sockets with a port id (event 1 on netlink_chain).
inline constexpr u32 NETLINK_URELEASE = 1;
struct nl_release_note {
  net* net;
  int protocol;
  u32 portid;
};

// The kernel socket of a protocol in a namespace, or null.
sock* __netlink_kernel_create(net* n, int unit, module* owner, nl_kernel_config* cfg);
inline sock* netlink_kernel_create(net* n, int unit, nl_kernel_config* cfg) {
  return __netlink_kernel_create(n, unit, nullptr, cfg);
}
void netlink_kernel_release(sock* sk);
int __netlink_change_ngroups(sock* sk, unsigned int groups);
int netlink_change_ngroups(sock* sk, unsigned int groups);
void __netlink_clear_multicast_users(sock* sk, unsigned int group);
void netlink_clear_multicast_users(sock* sk, unsigned int group);
void netlink_table_grab();
void netlink_table_ungrab();

// Nonzero when a socket of the kernel socket's protocol listens to group.
int netlink_has_listeners(sock* sk, unsigned int group);

int netlink_unicast(sock* ssk, sk_buff* skb, u32 portid, int nonblock);
// Delivers skb to every subscriber of the group in the sender's namespace
// that the filter (nonzero: skip) accepts, and consumes skb. 0 when one
// received it, -ESRCH when none did, -ENOBUFS when a listener asking for
// broadcast errors missed it.
int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data);
inline int netlink_broadcast(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation) {
  return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}
int netlink_set_err(sock* ssk, u32 portid, u32 group, int code);

int netlink_register_notifier(notifier_block* nb);
int netlink_unregister_notifier(notifier_block* nb);

// Walks the requests of a packet, answering with acknowledgements and errors.
int netlink_rcv_skb(sk_buff* skb, int (*cb)(sk_buff* skb, nlmsghdr* nlh));
void netlink_ack(sk_buff* in_skb, nlmsghdr* nlh, int err);
int __netlink_dump_start(sock* ssk, sk_buff* skb, const nlmsghdr* nlh, nl_dump_request* control);
inline int netlink_dump_start(sock* ssk, sk_buff* skb, const nlmsghdr* nlh, nl_dump_request* control) {
  return __netlink_dump_start(ssk, skb, nlh, control);
}
int nlmsg_notify(sock* sk, sk_buff* skb, u32 portid, unsigned int group, int report, gfp_t flags);
inline int nlmsg_unicast(sock* sk, sk_buff* skb, u32 portid) {
  int err = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
  return err > 0 ? 0 : err;
}

// Start-up: the protocol table, family 16 and routing netlink.
int netlink_proto_init();

}  // namespace zelvo
