// Netlink sockets: kernel sockets that send to groups of listening sockets
// of the same protocol.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/skbuff.h>
#include <zelvo/types.h>

namespace zelvo {

struct module;
struct net;
struct semaphore;

inline constexpr int MAX_LINKS = 32;

// Processes without privilege may bind to the kernel socket's groups.
inline constexpr unsigned int NL_CFG_F_NONROOT_RECV = 1u << 0;

struct netlink_kernel_cfg {
  unsigned int groups;
  unsigned int flags;
  void (*input)(sk_buff* skb);
  semaphore* cb_mutex;
  void (*bind)(int group);
};

struct sock {
  net* sk_net;
  int sk_protocol;
  bool kernel;
  // A kernel socket's group count and flags.
  unsigned int ngroups;
  unsigned int flags;
  // A listener's groups: bit g - 1 for group g.
  u32 groups;
  sk_buff_head sk_receive_queue;
  // Buffers a listener may hold before further ones overrun it; 0 no limit.
  u32 sk_rcvbuf;
  list_head node;  // in the table of listeners
};

inline net* sock_net(const sock* sk) { return sk->sk_net; }

// The netlink part of a buffer's control block.
struct netlink_skb_parms {
  u32 portid;
  u32 dst_group;
};
inline netlink_skb_parms& NETLINK_CB(sk_buff* skb) { return *reinterpret_cast<netlink_skb_parms*>(skb->cb); }

// The kernel socket of a protocol in a namespace, or null.
sock* __netlink_kernel_create(net* n, int unit, module* owner, netlink_kernel_cfg* cfg);
inline sock* netlink_kernel_create(net* n, int unit, netlink_kernel_cfg* cfg) {
  return __netlink_kernel_create(n, unit, nullptr, cfg);
}
void netlink_kernel_release(sock* sk);

// Nonzero when a socket of the kernel socket's protocol listens to group.
int netlink_has_listeners(sock* sk, unsigned int group);

// Delivers a copy of skb to every listener of the group in the sender's
// namespace that the filter (nonzero: skip) accepts, and frees skb. 0 when
// one received it, -ESRCH when none did, -ENOBUFS when a listener overran.
int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t gfp,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data);
inline int netlink_broadcast(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t gfp) {
  return netlink_broadcast_filtered(ssk, skb, portid, group, gfp, nullptr, nullptr);
}

// A listening socket of a protocol, bound to groups (bit g - 1 for group g),
// until the socket calls of user space bind them.
void netlink_bind_listener(sock* sk, net* n, int protocol, u32 groups);
// Unbinds a listener and frees what it still holds.
void netlink_release_listener(sock* sk);

}  // namespace zelvo
