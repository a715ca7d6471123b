// Queueing disciplines: the queue a device's transmit path puts packets on
// and its driver takes them from.
#pragma once

#include <zelvo/list.h>
#include <zelvo/skbuff.h>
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
  Qdisc* next_sched;  // link on a CPU's output list while scheduled
  u64 bytes;
  u32 packets;
  u32 qlen;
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
inline constexpr u32 TCQ_F_CAN_BYPASS = 4;
inline constexpr int TC_PRIO_MAX = 15;
inline constexpr int PFIFO_FAST_BANDS = 3;

extern Qdisc noop_qdisc;
extern const Qdisc_ops pfifo_fast_ops;
extern const Qdisc_ops noqueue_qdisc_ops;

Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parentid);
void qdisc_destroy(Qdisc* q);
void qdisc_reset(Qdisc* q);
inline u32 qdisc_qlen(const Qdisc* q) { return q->qlen; }
// Sends what the discipline holds while the driver takes it.
void __qdisc_run(Qdisc* q);
// Has the transmit softirq run the qdisc again (a woken queue, a packet the
// driver handed back).
void __netif_schedule(Qdisc* q);
int register_qdisc(Qdisc_ops* ops);
const Qdisc_ops* qdisc_lookup_ops(const char* id);

}  // namespace zelvo
