// Queueing disciplines: the queue a device's transmit path puts packets on
// and its driver takes them from.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct net_device;
struct netdev_queue;
struct Qdisc;

struct Qdisc_ops {
  const char* id;
  int priv_size;
  int (*enqueue)(sk_buff* skb, Qdisc* q);
  sk_buff* (*dequeue)(Qdisc* q);
  sk_buff* (*peek)(Qdisc* q);
  int (*init)(Qdisc* q);
  void (*reset)(Qdisc* q);
  void (*destroy)(Qdisc* q);
  list_head list;
};

struct Qdisc {
  int (*enqueue)(sk_buff* skb, Qdisc* q);
  sk_buff* (*dequeue)(Qdisc* q);
  u32 flags;
  const Qdisc_ops* ops;
  u32 handle;
  u32 limit;
  netdev_queue* dev_queue;
  sk_buff* gso_skb;  // a packet the driver refused, sent first next time
  sk_buff_head q;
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
};

// A scheduled qdisc waits on some CPU's output list for the transmit
// softirq; a deactivated one is being taken off its device.
enum : int { __QDISC_STATE_SCHED = 0, __QDISC_STATE_DEACTIVATED = 1 };

inline constexpr u32 TCQ_F_BUILTIN = 1;
inline constexpr u32 TCQ_F_CAN_BYPASS = 4;    // an empty qdisc may be passed by
inline constexpr u32 TCQ_F_MQROOT = 8;
inline constexpr u32 TCQ_F_ONETXQUEUE = 0x10;  // serves exactly one transmit queue
inline constexpr int TC_PRIO_MAX = 15;
inline constexpr int PFIFO_FAST_BANDS = 3;

extern Qdisc noop_qdisc;
extern const Qdisc_ops pfifo_fast_ops;
extern const Qdisc_ops noqueue_qdisc_ops;

Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parentid);
void qdisc_destroy(Qdisc* q);
void qdisc_reset(Qdisc* q);
inline u32 qdisc_qlen(const Qdisc* q) { return q->qlen; }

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
int register_qdisc(Qdisc_ops* ops);
const Qdisc_ops* qdisc_lookup_ops(const char* id);

}  // namespace zelvo
