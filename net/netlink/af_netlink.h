// What the netlink files share: the protocol table and its lock.
#pragma once

#include <zelvo/list.h>
#include <zelvo/netlink.h>
#include <zelvo/spinlock.h>

namespace zelvo {

// The bound sockets of one protocol by port id: a power-of-two array of
// chains that doubles as sockets come and is reseeded when one chain grows
// long, so that lookups stay short whatever port ids programs choose.
struct nl_port_table {
  hlist_head* table;
  u32 rehash_time;  // jiffies after which a long chain may reseed the table
  u32 mask;         // bucket count minus one
  u32 shift;        // log2 of the bucket count
  u32 entries;      // bound sockets
  u32 max_shift;    // the table never grows beyond 2^max_shift buckets
  u32 rnd;          // hash seed
};

// The largest shift a port table may grow to on a machine with ram_pages
// pages of memory.
u32 nl_port_max_shift(unsigned long ram_pages);
// A one-bucket table; 0 or -ENOMEM. The free drops the bucket array only.
int nl_port_table_init(nl_port_table* hash);
void nl_port_table_free(nl_port_table* hash);
// The chain a port id belongs to under the table's current seed and size.
hlist_head* nl_portid_hashfn(nl_port_table* hash, u32 portid);
// Moves every socket into a new array (twice as large when grow is set, at
// most 2^max_shift buckets) under a new seed; whether it did. Holds the
// table writer lock.
bool nl_portid_hash_rehash(nl_port_table* hash, bool grow);

struct nl_table_entry {
  nl_port_table hash;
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
