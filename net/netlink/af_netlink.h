// What the netlink files share: the protocol table and its lock.
#pragma once

#include <zelvo/list.h>
#include <zelvo/netlink.h>
#include <zelvo/spinlock.h>

namespace zelvo {

inline constexpr u32 NL_HASH_BUCKETS = 64;

struct nl_table_entry {
  hlist_head hash[NL_HASH_BUCKETS];  // bound sockets by port id
  u32 entries;
  u32 seed;
  hlist_head mc_list;  // sockets with subscriptions
  u32* listeners;      // OR of the subscribers' group bitmaps
  unsigned int flags;
  unsigned int groups;
  mutex* cb_mutex;
  module* module;
  void (*bind)(int group);
  int registered;
};

extern nl_table_entry nl_table[MAX_LINKS];
extern rwlock nl_table_lock;

// Readers that walk a subscriber list after dropping the table lock.
void netlink_lock_table();
void netlink_unlock_table();

// The socket of a protocol with the port id in the namespace, referenced.
sock* netlink_lookup(net* n, int protocol, u32 portid);
int netlink_autobind(socket* sock);
// Runs the next round of the socket's dump; 0 or a negative error.
int netlink_dump(sock* sk);
// Queues a packet already charged to the socket and wakes its reader.
void netlink_queue_skb(sock* sk, sk_buff* skb);
bool netlink_is_kernel(const sock* sk);
// Records a lost message at a receiver.
void netlink_overrun(sock* sk);
// Whether an unprivileged caller may do what the protocol's flag allows.
bool netlink_capable(const socket* sock, unsigned int flag);

inline constexpr int NETLINK_CONGESTED = 0;

int netlink_sendmsg(kiocb* kiocb, socket* sock, msghdr* m, size_t len);
int netlink_recvmsg(kiocb* kiocb, socket* sock, msghdr* m, size_t len, int flags);

}  // namespace zelvo
