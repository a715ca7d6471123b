// Neighbour tables: for each next hop (a protocol address on a device) the
// link-layer address that reaches it, learnt by a resolution protocol (ARP
// for IPv4). Entries move through a state machine driven by outgoing
// packets, confirmations and a timer; packets wait on an entry while its
// address is resolved.
#pragma once

#include <asm/atomic.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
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
// Entry flags: use (only start resolution), proxy entry, router.
inline constexpr u8 NTF_USE = 0x01, NTF_PROXY = 0x08, NTF_ROUTER = 0x80;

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
  skb_queue arp_queue;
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

// An address the table answers for on behalf of another host, on one
// device or (dev null) on every device.
struct pneigh_entry {
  pneigh_entry* next;
  net_device* dev;
  u8 flags;
  u8 key[];
};
inline constexpr u32 PNEIGH_HASHMASK = 0xF;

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
  // Proxy entries and requests held back for a delayed answer.
  int (*pconstructor)(pneigh_entry* n);
  void (*pdestructor)(pneigh_entry* n);
  void (*proxy_redo)(sk_buff* skb);
  timer_list proxy_timer;
  skb_queue proxy_queue;
  pneigh_entry* phash_buckets[PNEIGH_HASHMASK + 1];
};

// ---- Routing-netlink messages of neighbours and tables ----------------------

inline constexpr u16 RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_NEWNEIGHTBL = 64,
                     RTM_GETNEIGHTBL = 66, RTM_SETNEIGHTBL = 67;
inline constexpr u32 RTNLGRP_NEIGH = 3;

struct ndmsg {
  u8 ndm_family;
  u8 ndm_pad1;
  u16 ndm_pad2;
  s32 ndm_ifindex;
  u16 ndm_state;
  u8 ndm_flags;
  u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

enum : int { NDA_UNSPEC, NDA_DST, NDA_LLADDR, NDA_CACHEINFO, NDA_PROBES, NDA_MAX = NDA_PROBES };

// Ages in 1/100 s since confirmed, used and updated; references minus one.
struct nda_cacheinfo {
  u32 ndm_confirmed;
  u32 ndm_used;
  u32 ndm_updated;
  u32 ndm_refcnt;
};

struct ndtmsg {
  u8 ndtm_family;
  u8 ndtm_pad1;
  u16 ndtm_pad2;
};

enum : int {
  NDTA_UNSPEC,
  NDTA_NAME,
  NDTA_THRESH1,
  NDTA_THRESH2,
  NDTA_THRESH3,
  NDTA_CONFIG,
  NDTA_PARMS,
  NDTA_STATS,
  NDTA_GC_INTERVAL,
  NDTA_MAX = NDTA_GC_INTERVAL
};

enum : int {
  NDTPA_UNSPEC,
  NDTPA_IFINDEX,
  NDTPA_REFCNT,
  NDTPA_REACHABLE_TIME,
  NDTPA_BASE_REACHABLE_TIME,
  NDTPA_RETRANS_TIME,
  NDTPA_GC_STALETIME,
  NDTPA_DELAY_PROBE_TIME,
  NDTPA_QUEUE_LEN,
  NDTPA_APP_PROBES,
  NDTPA_UCAST_PROBES,
  NDTPA_MCAST_PROBES,
  NDTPA_ANYCAST_DELAY,
  NDTPA_PROXY_DELAY,
  NDTPA_PROXY_QLEN,
  NDTPA_LOCKTIME,
  NDTPA_QUEUE_LENBYTES,
  NDTPA_MAX = NDTPA_QUEUE_LENBYTES
};

struct ndt_config {
  u16 ndtc_key_len;
  u16 ndtc_entry_size;
  u32 ndtc_entries;
  u32 ndtc_last_flush;  // ms ago
  u32 ndtc_last_rand;   // ms ago
  u32 ndtc_hash_rnd;
  u32 ndtc_hash_mask;
  u32 ndtc_hash_chain_gc;
  u32 ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

struct ndt_stats {
  u64 ndts_allocs, ndts_destroys, ndts_hash_grows, ndts_res_failed, ndts_lookups, ndts_hits, ndts_rcv_probes_mcast,
      ndts_rcv_probes_ucast, ndts_periodic_gc_runs, ndts_forced_gc_runs;
};
static_assert(sizeof(ndt_stats) == 80);

// The true size of a full Ethernet frame's buffer: converts the pending
// queue limit between bytes and the packet count users see.
inline constexpr int NEIGH_QUEUE_PACKET_BYTES = 1898;

struct ctl_table;
// The sysctl directory net/<proto>/neigh/<device or "default"> of a
// parameter set; handler, when given, serves the four time rows that
// change the reachable time.
int neigh_sysctl_register(net_device* dev, neigh_parms* p, const char* p_name,
                          int (*handler)(ctl_table*, int, u32, size_t*, s64*));
void neigh_sysctl_unregister(neigh_parms* p);
// A device's own parameter set: a copy of the table's defaults linked into
// the table's list (with a device reference); released when the device goes.
neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl);
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms);
void neigh_parms_put(neigh_parms* parms);
// The parameter set of a device, or the table's defaults when it has none.
neigh_parms* neigh_parms_of(neigh_table* tbl, const net_device* dev);
int proc_unres_qlen(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos);
void neigh_init();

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

// The proxy entry for key on dev (or one for every device); with create a
// missing one is made (under the routing lock). Null when none or on failure.
pneigh_entry* pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev, bool create);
// The same search for callers that hold the table lock.
pneigh_entry* __pneigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev);
// Removes the entry of exactly this key and device; -ENOENT when none.
int pneigh_delete(neigh_table* tbl, const void* pkey, net_device* dev);
// Holds a request for an answer after a random part of the proxy delay.
void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb);
// Frees every held request and its device reference.
void pneigh_queue_purge(skb_queue* list);
// The control-block words of a held request: when it is due and its flags.
struct neigh_proxy_cb {
  u32 sched_next;
  u32 flags;
};
inline constexpr u32 LOCALLY_ENQUEUED = 0x1;
inline neigh_proxy_cb* NEIGH_CB(sk_buff* skb) { return reinterpret_cast<neigh_proxy_cb*>(skb->cb); }

// ---- The walk behind a protocol's /proc listing of its table ---------------

struct seq_file;
inline constexpr u32 NEIGH_SEQ_NEIGH_ONLY = 0x1;  // no proxy entries
inline constexpr u32 NEIGH_SEQ_IS_PNEIGH = 0x2;   // now walking proxy entries
inline constexpr u32 NEIGH_SEQ_SKIP_NOARP = 0x4;  // leave out entries exactly in NUD_NOARP

// Kept in the seq_file's private area (behind the namespace header).
struct neigh_seq_state {
  seq_net_private p;
  neigh_table* tbl;
  neigh_hash_table* nht;
  void* (*neigh_sub_iter)(neigh_seq_state* state, neighbour* n, s64* pos);
  u32 bucket;
  u32 flags;
};

// Start: the start marker at position 0, else the entry at that position
// among the neighbours and then the proxy entries. Holds the table's read
// lock until neigh_seq_stop.
void* neigh_seq_start(seq_file* seq, s64* pos, neigh_table* tbl, u32 neigh_seq_flags);
void* neigh_seq_next(seq_file* seq, void* v, s64* pos);
void neigh_seq_stop(seq_file* seq, void* v);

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
