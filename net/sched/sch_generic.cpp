// Generic queueing disciplines: noop (drops everything), noqueue (no queue:
// packets go straight to the driver) and pfifo_fast (three priority bands),
// attaching them to a device as it opens, and the transmit watchdog.
#include <zelvo/net_util.h>
#include <asm/bitops.h>
#include <zelvo/bitmap.h>
#include <zelvo/timer.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/math64.h>
#include <zelvo/err.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/nlattr.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../core/dev_internal.h"

namespace zelvo {

namespace {

int noop_enqueue(sk_buff* skb, Qdisc*) {
  kfree_skb(skb);
  return NET_XMIT_CN;
}
sk_buff* noop_dequeue(Qdisc*) { return nullptr; }

// Bands by packet priority: interactive traffic first, bulk last.
constexpr u8 prio2band[TC_PRIO_MAX + 1] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

// The first non-empty band for each bitmap of non-empty bands.
constexpr int bitmap2band[] = {-1, 0, 1, 0, 2, 0, 1, 0};

// The bands, and which of them hold packets (bit b for band b), so that
// dequeue finds the first busy band without looking at empty ones.
struct pfifo_fast_priv {
  u32 bitmap;
  skb_queue q[PFIFO_FAST_BANDS];
};

pfifo_fast_priv* fast_priv(Qdisc* q) { return static_cast<pfifo_fast_priv*>(q->priv); }
skb_queue* band_list(Qdisc* q, int band) { return &fast_priv(q)->q[band]; }

int pfifo_fast_enqueue(sk_buff* skb, Qdisc* q) {
  if (q->qlen < q->dev_queue->dev->tx_queue_len) {
    int band = prio2band[skb->priority & TC_PRIO_MAX];
    fast_priv(q)->bitmap |= 1u << band;
    __skb_queue_tail(band_list(q, band), skb);
    q->qlen++;
    q->backlog += qdisc_pkt_len(skb);
    return NET_XMIT_SUCCESS;
  }
  q->drops++;
  kfree_skb(skb);
  return NET_XMIT_DROP;
}

sk_buff* pfifo_fast_dequeue(Qdisc* q) {
  pfifo_fast_priv* priv = fast_priv(q);
  int band = bitmap2band[priv->bitmap];
  if (band < 0) return nullptr;
  skb_queue* list = band_list(q, band);
  sk_buff* skb = __skb_dequeue(list);
  if (skb_queue_empty(list)) priv->bitmap &= ~(1u << band);
  q->qlen--;
  q->backlog -= qdisc_pkt_len(skb);
  qdisc_bstats_update(q, skb);
  return skb;
}

sk_buff* pfifo_fast_peek(Qdisc* q) {
  int band = bitmap2band[fast_priv(q)->bitmap];
  return band < 0 ? nullptr : skb_peek(band_list(q, band));
}

int pfifo_fast_init(Qdisc* q) {
  for (int band = 0; band < PFIFO_FAST_BANDS; ++band) __skb_queue_head_init(band_list(q, band));
  q->flags |= TCQ_F_CAN_BYPASS;
  return 0;
}

void pfifo_fast_reset(Qdisc* q) {
  for (int band = 0; band < PFIFO_FAST_BANDS; ++band) __skb_queue_purge(band_list(q, band));
  fast_priv(q)->bitmap = 0;
  q->qlen = 0;
  q->backlog = 0;
}

// The options record: the band count and the priority-to-band map.
int pfifo_fast_dump(Qdisc*, sk_buff* skb) {
  struct {
    u32 bands;
    u8 priomap[TC_PRIO_MAX + 1];
  } opt = {PFIFO_FAST_BANDS, {}};
  static_assert(sizeof opt == 20);
  memcpy(opt.priomap, prio2band, sizeof opt.priomap);
  if (nla_put(skb, TCA_OPTIONS, sizeof opt, &opt) < 0) return -1;
  return static_cast<int>(skb->len);
}

list_head qdisc_base = {&qdisc_base, &qdisc_base};

// Whether a configured qdisc of the device is still on an output list or
// being run by some CPU.
bool some_qdisc_is_busy(net_device* dev) {
  for (u32 i = 0; i < dev->num_tx_queues; ++i) {
    Qdisc* q = dev->_tx[i].qdisc_sleeping;
    if (q->flags & TCQ_F_BUILTIN) continue;
    spin_lock_bh(&q->lock);
    bool busy = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state);
    spin_unlock_bh(&q->lock);
    if (busy) return true;
  }
  return false;
}

}  // namespace

Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .refcnt = {1},
};

const Qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(pfifo_fast_priv),
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .dump = pfifo_fast_dump,
};

const Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

const Qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

netdev_queue noqueue_netdev_queue = {
    .qdisc = &noqueue_qdisc,
    .qdisc_sleeping = &noqueue_qdisc,
};

// A device without a queue sends directly: the queue's discipline has no
// enqueue. Shared by all such queues and never freed.
Qdisc noqueue_qdisc = {
    .enqueue = nullptr,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noqueue_qdisc_ops,
    .dev_queue = &noqueue_netdev_queue,
    .refcnt = {1},
};

namespace {

constexpr size_t QDISC_ALIGNTO = 64;
constexpr size_t qdisc_align(size_t len) { return (len + QDISC_ALIGNTO - 1) & ~(QDISC_ALIGNTO - 1); }

// Zeroed room for the record and its private area, the record on a
// 64-byte boundary; the bytes skipped to reach it in *padded.
u8* qdisc_zalloc_aligned(size_t size, u32* padded) {
  auto* p = static_cast<u8*>(kzalloc(size, GFP_KERNEL));
  if (!p) return nullptr;
  *padded = 0;
  if ((reinterpret_cast<uintptr_t>(p) & (QDISC_ALIGNTO - 1)) == 0) return p;
  kfree(p);
  p = static_cast<u8*>(kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL));
  if (!p) return nullptr;
  uintptr_t at = (reinterpret_cast<uintptr_t>(p) + QDISC_ALIGNTO - 1) & ~uintptr_t{QDISC_ALIGNTO - 1};
  *padded = static_cast<u32>(at - reinterpret_cast<uintptr_t>(p));
  return p + *padded;
}

}  // namespace

Qdisc* qdisc_alloc(netdev_queue* dev_queue, const Qdisc_ops* ops) {
  size_t size = qdisc_align(sizeof(Qdisc));
  u32 padded;
  u8* p = qdisc_zalloc_aligned(size + static_cast<size_t>(ops->priv_size), &padded);
  if (!p) return static_cast<Qdisc*>(ERR_PTR(-ENOBUFS));
  auto* q = reinterpret_cast<Qdisc*>(p);
  q->padded = padded;
  q->priv = p + size;
  q->ops = ops;
  q->enqueue = ops->enqueue;
  q->dequeue = ops->dequeue;
  q->dev_queue = dev_queue;
  atomic_set(&q->refcnt, 1);
  spin_lock_init(&q->lock);
  spin_lock_init(&q->busylock);
  skb_queue_head_init(&q->q);
  dev_hold(dev_queue->dev);
  return q;
}

Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parentid) {
  Qdisc* q = qdisc_alloc(dev_queue, ops);
  if (IS_ERR(q)) return nullptr;
  q->parent = parentid;
  if (ops->init && ops->init(q)) {
    qdisc_destroy(q);
    return nullptr;
  }
  return q;
}

void psched_ratecfg_precompute(psched_ratecfg* r, u32 rate) {
  r->rate_bps = static_cast<u64>(rate) << 3;
  r->shift = 0;
  r->mult = 1;
  if (!r->rate_bps) return;
  // The finest scale whose nanoseconds per byte still fit in 32 bits.
  for (u32 shift = 0; shift < 16; ++shift) {
    u64 mult = div64_u64(8000000000ull << shift, r->rate_bps);
    if (mult > 0xFFFFFFFFull) break;
    r->mult = static_cast<u32>(mult);
    r->shift = shift;
  }
}

void qdisc_reset(Qdisc* q) {
  if (q->ops && q->ops->reset) q->ops->reset(q);
  kfree_skb(q->gso_skb);
  q->gso_skb = nullptr;
  q->qlen = 0;
}

void qdisc_destroy(Qdisc* q) {
  if (!q || (q->flags & TCQ_F_BUILTIN) || atomic_dec_return(&q->refcnt) > 0) return;
  qdisc_reset(q);
  if (q->ops->destroy) q->ops->destroy(q);
  dev_put(q->dev_queue->dev);
  // Senders found it under the RCU read lock and may still be using it.
  call_rcu(&q->rcu_head, qdisc_rcu_free);
}

void qdisc_rcu_free(rcu_head* head) {
  Qdisc* q = container_of(head, Qdisc, rcu_head);
  kfree(reinterpret_cast<u8*>(q) - q->padded);
}

int register_qdisc(Qdisc_ops* ops) {
  Qdisc_ops* q;
  list_for_each_entry(q, &qdisc_base, list) {
    if (!strcmp(ops->id, q->id)) return -EEXIST;
  }
  list_add_tail(&ops->list, &qdisc_base);
  return 0;
}

const Qdisc_ops* qdisc_lookup_ops(const char* id) {
  if (!strcmp(id, pfifo_fast_ops.id)) return &pfifo_fast_ops;
  Qdisc_ops* q;
  list_for_each_entry(q, &qdisc_base, list) {
    if (!strcmp(id, q->id)) return q;
  }
  return nullptr;
}

void dev_init_scheduler(net_device* dev) {
  dev->qdisc = &noop_qdisc;
  for (u32 i = 0; i < dev->num_tx_queues; ++i) dev->_tx[i].qdisc = dev->_tx[i].qdisc_sleeping = &noop_qdisc;
  setup_timer(&dev->watchdog_timer, dev_watchdog, reinterpret_cast<unsigned long>(dev));
}

namespace {

// A queue still on noop gets the default qdisc for the device's queue
// length; one that cannot be made leaves the queue as it was.
void attach_one_default_qdisc(net_device* dev, netdev_queue* txq) {
  if (txq->qdisc_sleeping != &noop_qdisc) return;
  if (!dev->tx_queue_len) {
    txq->qdisc_sleeping = &noqueue_qdisc;
    return;
  }
  Qdisc* q = qdisc_create_dflt(txq, &pfifo_fast_ops, TC_H_ROOT);
  if (!q) {
    printk(KERN_INFO "%s: activation failed\n", dev->name);
    return;
  }
  if (dev->num_tx_queues == 1) q->flags |= TCQ_F_ONETXQUEUE;
  txq->qdisc_sleeping = q;
}

// The root of a one-queue (or queueless) device is its queue 0's qdisc,
// held by the device too; a multi-queue device with a queue length gets
// an mq root that hands a child to every queue.
void attach_default_qdiscs(net_device* dev) {
  netdev_queue* txq = netdev_get_tx_queue(dev, 0);
  if (dev->num_tx_queues <= 1 || dev->tx_queue_len == 0) {
    for (u32 i = 0; i < dev->num_tx_queues; ++i) attach_one_default_qdisc(dev, &dev->_tx[i]);
    dev->qdisc = txq->qdisc_sleeping;
    atomic_inc(&dev->qdisc->refcnt);
    return;
  }
  Qdisc* q = qdisc_create_dflt(txq, &mq_qdisc_ops, TC_H_ROOT);
  if (!q) {
    printk(KERN_INFO "%s: activation failed\n", dev->name);
    return;
  }
  q->ops->attach(q);
  dev->qdisc = q;
}

}  // namespace

// Without carrier the queues keep noop_qdisc: link watch activates them
// once the link comes up.
void dev_activate(net_device* dev) {
  if (dev->qdisc == &noop_qdisc) attach_default_qdiscs(dev);
  if (!netif_carrier_ok(dev)) return;
  // Queues without a qdisc never stall, so they need no watchdog.
  bool need_watchdog = false;
  for (u32 i = 0; i < dev->num_tx_queues; ++i) {
    netdev_queue* txq = &dev->_tx[i];
    if (!(txq->qdisc_sleeping->flags & TCQ_F_BUILTIN))
      clear_bit(__QDISC_STATE_DEACTIVATED, &txq->qdisc_sleeping->state);
    txq->qdisc = txq->qdisc_sleeping;
    if (txq->qdisc != &noqueue_qdisc) {
      txq->trans_start = 0;
      need_watchdog = true;
    }
  }
  if (!need_watchdog) return;
  dev->trans_start = jiffies;
  __netdev_watchdog_up(dev);
}

void __netdev_watchdog_up(net_device* dev) {
  if (!dev->netdev_ops->ndo_tx_timeout) return;
  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 5000;
  mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<u32>(dev->watchdog_timeo)));
}

namespace {

// Makes noop_qdisc active on every transmit queue; the qdiscs that were
// active are marked deactivated, so that a sender that still finds one
// drops its packet, and emptied.
void dev_deactivate_queues(net_device* dev) {
  for (u32 i = 0; i < dev->num_tx_queues; ++i) {
    netdev_queue* txq = &dev->_tx[i];
    Qdisc* q = txq->qdisc;
    if (!q) continue;
    spin_lock_bh(&q->lock);
    if (!(q->flags & TCQ_F_BUILTIN)) set_bit(__QDISC_STATE_DEACTIVATED, &q->state);
    txq->qdisc = &noop_qdisc;
    qdisc_reset(q);
    spin_unlock_bh(&q->lock);
  }
}

// Stops the watchdog with every queue frozen, so that no transmit runs
// while the timer goes; queues not stopped by their driver are scheduled
// again afterwards.
void dev_watchdog_down(net_device* dev) {
  int cpu = smp_processor_id();
  spin_lock_bh(&dev->tx_global_lock);
  for (u32 i = 0; i < dev->num_tx_queues; ++i) {
    netdev_queue* txq = &dev->_tx[i];
    __netif_tx_lock(txq, cpu);
    set_bit(__QUEUE_STATE_FROZEN, &txq->state);
    __netif_tx_unlock(txq);
  }
  del_timer(&dev->watchdog_timer);
  for (u32 i = 0; i < dev->num_tx_queues; ++i) {
    netdev_queue* txq = &dev->_tx[i];
    __netif_tx_lock(txq, cpu);
    clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
    __netif_tx_unlock(txq);
    Qdisc* q = txq->qdisc;
    if (!netif_xmit_stopped(txq) && q && q != &noop_qdisc && q->enqueue) __netif_schedule(q);
  }
  spin_unlock_bh(&dev->tx_global_lock);
}

}  // namespace

void dev_deactivate_many(list_head* head) {
  net_device* dev;
  bool sync_needed = false;
  list_for_each_entry(dev, head, unreg_list) {
    dev_deactivate_queues(dev);
    dev_watchdog_down(dev);
    sync_needed |= !dev->dismantle;
  }
  // Senders that bypass the qdiscs are done after a grace period; devices
  // being dismantled get one from unregistration anyway.
  if (sync_needed) synchronize_net();
  // A qdisc still on some CPU's output list, or still sending there, may
  // be destroyed next: wait for that CPU to let go of it.
  list_for_each_entry(dev, head, unreg_list) {
    while (some_qdisc_is_busy(dev)) msleep(1);
  }
}

void dev_deactivate(net_device* dev) {
  list_head single = {&single, &single};
  list_add(&dev->unreg_list, &single);
  dev_deactivate_many(&single);
  list_del(&single);
}

Qdisc* dev_graft_qdisc(netdev_queue* dev_queue, Qdisc* qdisc) {
  Qdisc* oqdisc = dev_queue->qdisc_sleeping;
  spin_lock_bh(&oqdisc->lock);
  // Emptied unless another holder still uses its packets.
  if (atomic_read(&oqdisc->refcnt) <= 1) qdisc_reset(oqdisc);
  dev_queue->qdisc_sleeping = qdisc ? qdisc : &noop_qdisc;
  dev_queue->qdisc = &noop_qdisc;
  spin_unlock_bh(&oqdisc->lock);
  return oqdisc;
}

void dev_shutdown(net_device* dev) {
  for (u32 i = 0; i < dev->num_tx_queues; ++i) {
    netdev_queue* txq = &dev->_tx[i];
    txq->qdisc = &noop_qdisc;
    qdisc_destroy(txq->qdisc_sleeping);
    txq->qdisc_sleeping = &noop_qdisc;
  }
  qdisc_destroy(dev->qdisc);
  dev->qdisc = &noop_qdisc;
  del_timer_sync(&dev->watchdog_timer);
}

u32 dev_trans_start(net_device* dev) {
  u32 res = dev->trans_start;
  for (u32 i = 0; i < dev->num_tx_queues; ++i) {
    u32 val = dev->_tx[i].trans_start;
    if (val && time_after(val, res)) res = val;
  }
  dev->trans_start = res;
  return res;
}

void dev_watchdog(unsigned long data) {
  auto* dev = reinterpret_cast<net_device*>(data);
  if (!netif_device_present(dev) || !netif_running(dev) || !netif_carrier_ok(dev)) return;
  bool timedout = false;
  u32 i = 0;
  for (; i < dev->num_tx_queues; ++i) {
    netdev_queue* txq = &dev->_tx[i];
    u32 last = txq->trans_start ? txq->trans_start : dev->trans_start;
    if (netif_tx_queue_stopped(txq) && time_after(jiffies, last + static_cast<u32>(dev->watchdog_timeo))) {
      timedout = true;
      break;
    }
  }
  if (timedout) {
    netdev_queue* txq = &dev->_tx[i];
    spin_lock(&txq->_xmit_lock);
    txq->trans_timeout++;
    spin_unlock(&txq->_xmit_lock);
    printk(KERN_WARNING "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
           dev->dev.parent && dev->dev.parent->driver ? dev->dev.parent->driver->name : "", i);
    dev->netdev_ops->ndo_tx_timeout(dev);
  }
  mod_timer(&dev->watchdog_timer, jiffies + static_cast<u32>(dev->watchdog_timeo));
}

}  // namespace zelvo
