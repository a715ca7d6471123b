// Queueing disciplines: the queue a device's transmit path puts packets on
// and its driver takes them from.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct net_device;
struct netdev_queue;
struct Qdisc;
struct gnet_dump;
struct qdisc_walker;
struct tcmsg;

// A qdisc's classes, where it has any: class n of a multi-queue root is
// transmit queue n - 1, with that queue's own qdisc as its leaf.
struct Qdisc_class_ops {
  netdev_queue* (*select_queue)(Qdisc* q, const tcmsg* tcm);
  int (*graft)(Qdisc* q, unsigned long cl, Qdisc* fresh, Qdisc** old);
  Qdisc* (*leaf)(Qdisc* q, unsigned long cl);
  unsigned long (*get)(Qdisc* q, u32 classid);
  void (*put)(Qdisc* q, unsigned long cl);
  void (*walk)(Qdisc* q, qdisc_walker* arg);
  int (*dump)(Qdisc* q, unsigned long cl, sk_buff* skb, tcmsg* tcm);
  int (*dump_stats)(Qdisc* q, unsigned long cl, gnet_dump* d);
};

// One pass over a qdisc's classes: classes below skip are passed over,
// count is how many were seen, and a negative fn result ends the walk.
struct qdisc_walker {
  int stop;
  int skip;
  int count;
  int (*fn)(Qdisc* q, unsigned long cl, qdisc_walker* w);
};

struct Qdisc_ops {
  const Qdisc_class_ops* cl_ops;
  const char* id;
  int priv_size;
  int (*enqueue)(sk_buff* skb, Qdisc* q);
  sk_buff* (*dequeue)(Qdisc* q);
  sk_buff* (*peek)(Qdisc* q);
  int (*init)(Qdisc* q);
  void (*reset)(Qdisc* q);
  void (*destroy)(Qdisc* q);
  void (*attach)(Qdisc* q);  // installs what init prepared, for a root
  // Appends the qdisc's options; the message length, or -1 when full.
  int (*dump)(Qdisc* q, sk_buff* skb);
  list_head list;
};

struct Qdisc {
  int (*enqueue)(sk_buff* skb, Qdisc* q);
  sk_buff* (*dequeue)(Qdisc* q);
  u32 flags;
  const Qdisc_ops* ops;
  u32 handle;
  u32 parent;  // TC_H_ROOT for a device's root
  u32 limit;
  netdev_queue* dev_queue;
  sk_buff* gso_skb;  // a packet the driver refused, sent first next time
  skb_queue q;
  u32 state;         // __QDISC_STATE_* bits
  u32 __state;       // bit 0: some CPU is dequeuing (only one at a time)
  atomic_t refcnt;
  Qdisc* next_sched;  // link on a CPU's output list while scheduled
  u64 bytes;
  u32 packets;
  u32 qlen;          // queued packets, the requeued one included
  u32 backlog;       // their bytes as the qdisc counts them
  u32 drops;
  u32 requeues;
  u32 overlimits;
  spinlock busylock;
  spinlock lock;
  void* priv;
  rcu_head rcu_head;  // the free waits for senders that may still see it
  u32 padded;         // bytes from the allocation to the aligned record
};

// A scheduled qdisc waits on some CPU's output list for the transmit
// softirq; a deactivated one is being taken off its device.
enum : int { __QDISC_STATE_SCHED = 0, __QDISC_STATE_DEACTIVATED = 1 };

inline constexpr u32 TCQ_F_BUILTIN = 1;
inline constexpr u32 TCQ_F_CAN_BYPASS = 4;    // an empty qdisc may be passed by
inline constexpr u32 TCQ_F_MQROOT = 8;
inline constexpr u32 TCQ_F_ONETXQUEUE = 0x10;  // serves exactly one transmit queue
inline constexpr int TC_PRIO_MAX = 15;
inline constexpr u32 TC_H_ROOT = 0xFFFFFFFFu;
inline constexpr u32 TC_H_MAJ(u32 h) { return h & 0xFFFF0000u; }
inline constexpr u32 TC_H_MIN(u32 h) { return h & 0x0000FFFFu; }
inline constexpr u32 TC_H_MAKE(u32 maj, u32 min) { return TC_H_MAJ(maj) | TC_H_MIN(min); }
inline constexpr int PFIFO_FAST_BANDS = 3;

extern Qdisc noop_qdisc;
extern const Qdisc_ops pfifo_fast_ops;
extern const Qdisc_ops noqueue_qdisc_ops;
extern const Qdisc_ops noop_qdisc_ops;
// The built-in qdisc of queueless devices (no enqueue: packets go to the
// driver directly) and the queue it nominally serves.
extern Qdisc noqueue_qdisc;
extern netdev_queue noqueue_netdev_queue;
extern const Qdisc_ops mq_qdisc_ops;

// A new qdisc of ops on the queue, not yet initialised, holding a
// reference on the device; ERR_PTR(-ENOBUFS) without memory.
Qdisc* qdisc_alloc(netdev_queue* dev_queue, const Qdisc_ops* ops);
Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parentid);
void qdisc_destroy(Qdisc* q);
// Frees a destroyed qdisc once no sender can still see it.
void qdisc_rcu_free(rcu_head* head);
void qdisc_reset(Qdisc* q);
inline u32 qdisc_qlen(const Qdisc* q) { return q->qlen; }

// A rate made into a multiply and shift: (bytes * mult) >> shift is the
// time in nanoseconds a packet of that many bytes takes at the rate.
struct psched_ratecfg {
  u64 rate_bps;  // bits per second
  u32 mult;
  u32 shift;
};
// Precomputes r for a rate in bytes per second.
void psched_ratecfg_precompute(psched_ratecfg* r, u32 rate);
inline u64 psched_l2t_ns(const psched_ratecfg* r, u32 len) { return (static_cast<u64>(len) * r->mult) >> r->shift; }

// What the transmit path notes in a packet for its qdisc: the bytes it
// stands for on the wire (a segmentation packet counts the headers of
// every segment).
struct qdisc_skb_cb {
  u32 pkt_len;
};
inline qdisc_skb_cb* qdisc_cb(sk_buff* skb) { return reinterpret_cast<qdisc_skb_cb*>(skb->cb); }
inline u32 qdisc_pkt_len(sk_buff* skb) { return qdisc_cb(skb)->pkt_len; }
// Counts a packet the qdisc passes on (its segments for a segmentation packet).
void qdisc_bstats_update(Qdisc* q, sk_buff* skb);

// The running bit: whoever claims it under the qdisc lock dequeues.
inline bool qdisc_is_running(const Qdisc* q) { return q->__state & 1; }
inline bool qdisc_run_begin(Qdisc* q) {
  if (qdisc_is_running(q)) return false;
  q->__state |= 1;
  return true;
}
inline void qdisc_run_end(Qdisc* q) { q->__state &= ~1u; }

// Sends what the discipline holds while the driver takes it, at most
// weight_p packets before leaving the rest to the transmit softirq; the
// caller holds the qdisc lock and claimed the running bit, which this
// clears.
void __qdisc_run(Qdisc* q);
inline void qdisc_run(Qdisc* q) {
  if (qdisc_run_begin(q)) __qdisc_run(q);
}
// Hands one packet to the driver with root_lock (the qdisc lock, held on
// entry and on return) dropped meanwhile. A packet the driver refused is
// kept as the qdisc's requeued packet. Non-zero when more may be sent now.
int sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock* root_lock);
// Installs qdisc (null: noop) as the queue's configured discipline, with
// noop active until the device is activated again; returns the old one,
// emptied unless someone else still holds it.
Qdisc* dev_graft_qdisc(netdev_queue* dev_queue, Qdisc* qdisc);
// Has the transmit softirq run the qdisc again (a woken queue, a packet the
// driver handed back).
void __netif_schedule(Qdisc* q);
// Traffic-control messages: the header that starts every qdisc and class
// message, and the attributes after it.
struct tcmsg {
  u8 tcm_family;
  u8 tcm__pad1;
  u16 tcm__pad2;
  s32 tcm_ifindex;
  u32 tcm_handle;
  u32 tcm_parent;
  u32 tcm_info;
};
static_assert(sizeof(tcmsg) == 20);
enum : int { TCA_UNSPEC, TCA_KIND, TCA_OPTIONS, TCA_STATS, TCA_XSTATS, TCA_RATE, TCA_FCNT, TCA_STATS2 };
inline constexpr u16 RTM_NEWQDISC = 36, RTM_GETQDISC = 38, RTM_NEWTCLASS = 40, RTM_GETTCLASS = 42;

// Statistics of a qdisc as a dump carries them (the caller started d).
int qdisc_dump_stats(Qdisc* q, gnet_dump* d);
// Registers the qdisc and class dumps with routing netlink.
int pktsched_init();
int register_qdisc(Qdisc_ops* ops);
const Qdisc_ops* qdisc_lookup_ops(const char* id);

}  // namespace zelvo
