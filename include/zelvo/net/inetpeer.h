// The inet peer store: one small record per remote host, kept in a
// balanced search tree per namespace, for what belongs to the host rather
// than to a route or socket: the IP identification counter, the token
// bucket of ICMP rate limits, the count of fragments received from it.
#pragma once

#include <asm/atomic.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct net;

struct inetpeer_addr {
  u32 a4[4];  // one word for family 2, four for family 10
  u16 family;
};

inline constexpr int INETPEER_METRICS = 14;

struct inet_peer {
  inet_peer* avl_left;
  inet_peer* avl_right;
  inetpeer_addr daddr;
  u32 avl_height;
  u32 metrics[INETPEER_METRICS];  // metrics[0], the lock mask, all ones: unset
  u32 rate_tokens;
  u32 rate_last;
  // The deferred-free list of a flushed tree, or the grace-period hook
  // of a record on its way out (never both at once).
  union {
    inet_peer* gc_next;
    rcu_head rcu;
  };
  atomic_t rid;        // fragments received from the host
  atomic_t ip_id_count;
  u32 dtime;      // when the last reference went
  atomic_t refcnt;  // 0: unused but alive; -1: dead
};

struct inet_peer_base {
  inet_peer* root;
  spinlock lock;
  u32 flush_seq;
  int total;
};

extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_peer_base_init(inet_peer_base* base);
// The record of daddr with one reference taken, created when create is
// set; null when there is none or it cannot be made.
inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr, int create);
inline inet_peer* inet_getpeer_v4(inet_peer_base* base, u32 v4daddr, int create) {
  inetpeer_addr a = {{v4daddr, 0, 0, 0}, 2};
  return inet_getpeer(base, &a, create);
}
void inet_putpeer(inet_peer* p);
// Whether an ICMP message to the peer may go now, at one per timeout
// jiffies with bursts of six; always without a record.
bool inet_peer_xrlim_allow(inet_peer* peer, int timeout);
// Drops every record of the tree; records still in use are freed once
// their last user lets go.
void inetpeer_invalidate_tree(inet_peer_base* base);
// Makes every tree of the family drop its records at its next lookup.
void inetpeer_invalidate_family(int family);
// The IPv4 peers of a namespace.
inet_peer_base* net_ipv4_peers(net* n);
int inet_peers_init();

}  // namespace zelvo
