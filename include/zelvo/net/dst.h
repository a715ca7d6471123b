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

struct neighbour;

struct dst_ops {
  u16 family;
  u16 protocol;  // link-layer protocol number, network order
  u32 gc_thresh;
  // Called when the kind holds more than gc_thresh entries; non-zero
  // refuses the allocation.
  int (*gc)(dst_ops* ops);
  dst_entry* (*check)(dst_entry* dst, u32 cookie);
  u32 (*default_advmss)(const dst_entry* dst);
  u32 (*mtu)(const dst_entry* dst);
  u32* (*cow_metrics)(dst_entry* dst, unsigned long old);
  void (*destroy)(dst_entry* dst);
  // An entry on the garbage lists meets a device going down (unregister
  // false) or leaving for good (true).
  void (*ifdown)(dst_entry* dst, net_device* dev, bool unregister);
  dst_entry* (*negative_advice)(dst_entry* dst);
  void (*link_failure)(sk_buff* skb);
  void (*update_pmtu)(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu);
  void (*redirect)(dst_entry* dst, sock* sk, sk_buff* skb);
  int (*local_out)(sk_buff* skb);
  neighbour* (*neigh_lookup)(const dst_entry* dst, sk_buff* skb, const void* daddr);
  kmem_cache* kmem_cachep;
  atomic_t entries;  // allocated entries of the kind
};

// Route-entry flags. A no-hash entry is a child owned only by its parent;
// an uncached one is destroyed by its last release; an uncounted one is
// left out of its kind's entry counter.
inline constexpr u16 DST_HOST = 0x1, DST_NOXFRM = 0x2, DST_NOPOLICY = 0x4, DST_NOHASH = 0x8, DST_NOCACHE = 0x10,
                     DST_NOCOUNT = 0x20;
// IPsec bundle entries: leaves through a tunnel-mode association; a
// queueing bundle, which puts a flow's packets in its policy's hold queue
// while the flow's associations are being acquired.
inline constexpr u16 DST_XFRM_TUNNEL = 0x100, DST_XFRM_QUEUE = 0x200;
// Obsolete states: 2 is dead (waiting on the garbage list).
inline constexpr s16 DST_OBSOLETE_NONE = 0, DST_OBSOLETE_DEAD = 2, DST_OBSOLETE_FORCE_CHK = -1,
                     DST_OBSOLETE_KILL = -2;

// Metrics: the word holds a pointer to RTAX_MAX values; bit 0 marks a
// shared read-only array.
inline constexpr int RTAX_MAX = 14;
inline constexpr unsigned long DST_METRICS_READ_ONLY = 1;
extern const u32 dst_default_metrics[RTAX_MAX];

struct dst_entry {
  rcu_head rcu;
  dst_entry* child;
  net_device* dev;
  dst_ops* ops;
  unsigned long _metrics;
  u32 expires;  // jiffies; 0 never
  dst_entry* path;
  dst_entry* from;
  void* xfrm;
  int (*input)(sk_buff* skb);
  int (*output)(sk_buff* skb);
  u16 flags;
  u16 pending_confirm;
  int error;
  s16 obsolete;
  u16 header_len;
  u16 trailer_len;
  atomic_t __refcnt;
  int __use;
  u32 lastuse;
  dst_entry* next;  // garbage or busy list
};

inline u32* dst_metrics_ptr(const dst_entry* dst) {
  return reinterpret_cast<u32*>(dst->_metrics & ~DST_METRICS_READ_ONLY);
}
inline bool dst_metrics_read_only(const dst_entry* dst) { return dst->_metrics & DST_METRICS_READ_ONLY; }
// The writable metrics of the entry (copied from the shared ones first), or
// null when no copy could be made.
u32* dst_metrics_write_ptr(dst_entry* dst);
u32* dst_cow_metrics_generic(dst_entry* dst, unsigned long old);
void __dst_destroy_metrics_generic(dst_entry* dst, unsigned long old);

// A new entry for dev (a device reference is taken) with initial_ref
// references; null when memory is short.
dst_entry* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, s16 initial_obsolete, u16 flags);
inline void dst_hold(dst_entry* dst) { atomic_inc(&dst->__refcnt); }
inline dst_entry* dst_clone(dst_entry* dst) {
  if (dst) dst_hold(dst);
  return dst;
}
// Drops a reference; the last one of an uncached entry destroys it after
// a grace period. Cached entries wait for their routing layer.
void dst_release(dst_entry* dst);
// Hands an unlinked entry, perhaps still referenced, to the collector: it
// is dead from now on and destroyed once unreferenced.
void __dst_free(dst_entry* dst);
// Frees an unreferenced entry; returns a still-referenced no-hash child the
// caller must hand on, or null.
dst_entry* dst_destroy(dst_entry* dst);
inline u32 dst_mtu(const dst_entry* dst) { return dst->ops->mtu(dst); }
// A metric of the entry by its slot (1-based; 0 when unset).
inline u32 dst_metric(const dst_entry* dst, int slot) { return dst_metrics_ptr(dst)[slot - 1]; }
// The path MTU metric.
inline constexpr int RTAX_MTU = 2;
// The largest receive window and the first one in segments that a
// connection over the entry offers.
inline constexpr int RTAX_WINDOW = 3, RTAX_INITRWND = 14;

// The MSS to advertise over the entry: its advertised-MSS metric when set,
// else what its kind derives from the device.
inline constexpr int RTAX_ADVMSS = 8;
inline u32 dst_metric_advmss(const dst_entry* dst) {
  u32 set = dst_metrics_ptr(dst)[RTAX_ADVMSS - 1];
  return set ? set : dst->ops->default_advmss(dst);
}

// The route a packet carries. Bit 0 of the reference marks an entry the
// packet holds no reference on.
inline constexpr unsigned long SKB_DST_NOREF = 1;
inline dst_entry* skb_dst(const sk_buff* skb) {
  return reinterpret_cast<dst_entry*>(skb->_skb_refdst & ~SKB_DST_NOREF);
}
inline void skb_dst_set(sk_buff* skb, dst_entry* dst) { skb->_skb_refdst = reinterpret_cast<unsigned long>(dst); }
// Attaches a route without a reference when it is cached (valid only in
// the caller's read-side section); an uncached one gets a reference.
void skb_dst_set_noref(sk_buff* skb, dst_entry* dst);
void skb_dst_drop(sk_buff* skb);
// Turns a lent route into a counted one: the packet is about to outlive
// the read-side section (queued or kept for later).
void skb_dst_force(sk_buff* skb);
// Gives a copy of a buffer its own reference on the original's route.
void skb_dst_copy(sk_buff* nskb, const sk_buff* oskb);
inline int dst_input(sk_buff* skb) { return skb_dst(skb)->input(skb); }
inline int dst_output(sk_buff* skb) { return skb_dst(skb)->output(skb); }
// The cached route of a sock with a reference, or null.
dst_entry* sk_dst_get(sock* sk);
void sk_dst_set(sock* sk, dst_entry* dst);
void sk_dst_reset(sock* sk);
// The sock's route seems not to work: its kind may let it go (the sock
// then looks up a new one) or keep it.
void dst_negative_advice(sock* sk);
// The cached route when it is still valid, else null (the stale one is dropped).
dst_entry* __sk_dst_check(sock* sk, u32 cookie);
// The same for a caller that does not own the sock: the valid route with a
// reference of the caller's own, or null.
dst_entry* sk_dst_check(sock* sk, u32 cookie);

int dst_discard(sk_buff* skb);

// Netevents: neighbour and redirect changes announced by the network core.
struct notifier_block;
inline constexpr u32 NETEVENT_NEIGH_UPDATE = 1;
int register_netevent_notifier(notifier_block* nb);
int unregister_netevent_notifier(notifier_block* nb);
int call_netevent_notifiers(u32 event, void* data);

void dst_init();

}  // namespace zelvo
