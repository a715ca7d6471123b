// Destination cache entries: the result of a route lookup that packets
// carry, with its output and input handlers and a reference count. A route
// is freed, after a grace period, when its last reference goes.
#pragma once

#include <asm/atomic.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/types.h>

namespace zelvo {

struct dst_entry;
struct kmem_cache;
struct net_device;
struct sock;

struct dst_ops {
  u16 family;
  u16 protocol;
  u32 gc_thresh;
  dst_entry* (*check)(dst_entry* dst, u32 cookie);
  u32 (*mtu)(const dst_entry* dst);
  void (*destroy)(dst_entry* dst);
  int (*local_out)(sk_buff* skb);
  kmem_cache* kmem_cachep;
  atomic_t entries;
};

// Route-entry flags.
inline constexpr u16 DST_HOST = 0x1, DST_NOXFRM = 0x2, DST_NOPOLICY = 0x4, DST_NOCACHE = 0x10;
// Obsolete states.
inline constexpr s16 DST_OBSOLETE_NONE = 0, DST_OBSOLETE_FORCE_CHK = -1, DST_OBSOLETE_KILL = -2;

struct dst_entry {
  rcu_head rcu;
  net_device* dev;
  dst_ops* ops;
  u32 expires;
  dst_entry* path;
  void* xfrm;
  int (*input)(sk_buff* skb);
  int (*output)(sk_buff* skb);
  u16 flags;
  s16 obsolete;
  int error;
  u32 lastuse;
  atomic_t __refcnt;
  u32 __use;
};

// A new entry for dev (a device reference is taken) with initial_ref
// references; null when memory is short.
dst_entry* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, s16 initial_obsolete, u16 flags);
inline void dst_hold(dst_entry* dst) { atomic_inc(&dst->__refcnt); }
inline dst_entry* dst_clone(dst_entry* dst) {
  if (dst) dst_hold(dst);
  return dst;
}
// Drops a reference; the last one frees the entry after a grace period.
void dst_release(dst_entry* dst);
inline u32 dst_mtu(const dst_entry* dst) { return dst->ops->mtu(dst); }

// The route a packet carries. Bit 0 of the reference marks an entry the
// packet holds no reference on.
inline constexpr unsigned long SKB_DST_NOREF = 1;
inline dst_entry* skb_dst(const sk_buff* skb) {
  return reinterpret_cast<dst_entry*>(skb->_skb_refdst & ~SKB_DST_NOREF);
}
inline void skb_dst_set(sk_buff* skb, dst_entry* dst) { skb->_skb_refdst = reinterpret_cast<unsigned long>(dst); }
void skb_dst_drop(sk_buff* skb);
// Gives a copy of a buffer its own reference on the original's route.
void skb_dst_copy(sk_buff* nskb, const sk_buff* oskb);
inline int dst_input(sk_buff* skb) { return skb_dst(skb)->input(skb); }
inline int dst_output(sk_buff* skb) { return skb_dst(skb)->output(skb); }
// The cached route of a sock with a reference, or null.
dst_entry* sk_dst_get(sock* sk);
void sk_dst_set(sock* sk, dst_entry* dst);
void sk_dst_reset(sock* sk);
// The cached route when it is still valid, else null (the stale one is dropped).
dst_entry* __sk_dst_check(sock* sk, u32 cookie);

int dst_discard(sk_buff* skb);

}  // namespace zelvo
