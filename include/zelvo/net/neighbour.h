// Neighbour tables: for each next hop (a protocol address on a device) the
// link-layer address that reaches it, learnt by a resolution protocol (ARP
// for IPv4). Entries move through a state machine driven by outgoing
// packets, confirmations and a timer; packets wait on an entry while its
// address is resolved.
#pragma once

#include <asm/atomic.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct neighbour;
struct neigh_table;

// States.
inline constexpr u8 NUD_NONE = 0x00, NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NUD_STALE = 0x04,
                    NUD_DELAY = 0x08, NUD_PROBE = 0x10, NUD_FAILED = 0x20, NUD_NOARP = 0x40,
                    NUD_PERMANENT = 0x80;
inline constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
inline constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
inline constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;
inline constexpr u8 NTF_ROUTER = 0x80;

// Update flags.
inline constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x1, NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x2,
                     NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x4, NEIGH_UPDATE_F_ISROUTER = 0x40000000,
                     NEIGH_UPDATE_F_ADMIN = 0x80000000;

struct neigh_parms {
  net_device* dev;
  neigh_parms* next;
  int (*neigh_setup)(neighbour* n);
  void (*neigh_cleanup)(neighbour* n);
  neigh_table* tbl;
  void* sysctl_table;
  int dead;
  atomic_t refcnt;
  rcu_head rcu;
  int base_reachable_time;
  int retrans_time;
  int gc_staletime;
  int reachable_time;
  int delay_probe_time;
  int queue_len_bytes;
  int ucast_probes;
  int app_probes;
  int mcast_probes;
  int anycast_delay;
  int proxy_delay;
  int proxy_qlen;
  int locktime;
};

struct neigh_statistics {
  u32 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast, periodic_gc_runs,
      forced_gc_runs, unres_discards;
};

struct neigh_ops {
  int family;
  void (*solicit)(neighbour* n, sk_buff* skb);
  void (*error_report)(neighbour* n, sk_buff* skb);
  int (*output)(neighbour* n, sk_buff* skb);
  int (*connected_output)(neighbour* n, sk_buff* skb);
};

struct neighbour {
  neighbour* next;
  neigh_table* tbl;
  neigh_parms* parms;
  u32 confirmed;
  u32 updated;
  rwlock lock;
  atomic_t refcnt;
  sk_buff_head arp_queue;
  u32 arp_queue_len_bytes;
  timer_list timer;
  u32 used;
  atomic_t probes;
  u8 flags;
  u8 nud_state;
  u8 type;
  u8 dead;
  seqlock_t ha_lock;
  u8 ha[32];
  int (*output)(neighbour* n, sk_buff* skb);
  const neigh_ops* ops;
  rcu_head rcu;
  net_device* dev;
  u8 primary_key[];
};

struct neigh_hash_table {
  neighbour** hash_buckets;
  u32 hash_shift;
  u32 hash_rnd[4];
  rcu_head rcu;
};

struct neigh_table {
  neigh_table* next;
  int family;
  int entry_size;
  int key_len;
  u32 (*hash)(const void* pkey, const net_device* dev, const u32* hash_rnd);
  int (*constructor)(neighbour* n);
  const char* id;
  neigh_parms parms;
  int gc_interval;
  int gc_thresh1;
  int gc_thresh2;
  int gc_thresh3;
  u32 last_flush;
  delayed_work gc_work;
  atomic_t entries;
  rwlock lock;
  u32 last_rand;
  neigh_statistics stats;
  neigh_hash_table* nht;
};

inline void neigh_hold(neighbour* n) { atomic_inc(&n->refcnt); }
void neigh_destroy(neighbour* n);
inline void neigh_release(neighbour* n) {
  if (atomic_dec_return(&n->refcnt) == 0) neigh_destroy(n);
}

void neigh_table_init(neigh_table* tbl);
int neigh_table_clear(neigh_table* tbl);
neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref);
inline neighbour* neigh_create(neigh_table* tbl, const void* pkey, net_device* dev) {
  return __neigh_create(tbl, pkey, dev, true);
}
neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev);
neighbour* neigh_lookup_nodev(neigh_table* tbl, const void* pkey);
int neigh_ifdown(neigh_table* tbl, net_device* dev);
void neigh_changeaddr(neigh_table* tbl, net_device* dev);
u32 neigh_rand_reach_time(u32 base);
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie);

int __neigh_event_send(neighbour* n, sk_buff* skb);
// 0 when the packet may be sent now, else it was queued or dropped.
inline int neigh_event_send(neighbour* n, sk_buff* skb) {
  n->used = jiffies;
  if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))) return __neigh_event_send(n, skb);
  return 0;
}
int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags);
neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* saddr, net_device* dev);

int neigh_resolve_output(neighbour* n, sk_buff* skb);
int neigh_connected_output(neighbour* n, sk_buff* skb);
int neigh_direct_output(neighbour* n, sk_buff* skb);
int neigh_blackhole(neighbour* n, sk_buff* skb);

// Reads the entry's link-layer address consistently.
inline void neigh_ha_snapshot(u8* dst, const neighbour* n, const net_device* dev) {
  u32 seq;
  do {
    seq = read_seqbegin(&n->ha_lock);
    for (int i = 0; i < dev->addr_len; ++i) dst[i] = n->ha[i];
  } while (read_seqretry(&n->ha_lock, seq));
}

}  // namespace zelvo
