// Running a qdisc: one CPU at a time (the one holding the running bit)
// takes packets off it and hands them to the driver, with the qdisc lock
// dropped while the driver works so that other senders can still enqueue.
#include <zelvo/bug.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

bool dev_xmit_complete(int rc) { return rc < 15; }

// The driver could not take the packet: it goes out first on the next run,
// which the transmit softirq makes.
int dev_requeue_skb(sk_buff* skb, Qdisc* q) {
  skb_dst_force(skb);
  q->gso_skb = skb;
  q->requeues++;
  q->qlen++;
  __netif_schedule(q);
  return 0;
}

// The driver's own lock was taken: by this CPU (the driver sent back into
// its own queue, which can only loop) or by another one, which will be
// done soon.
int handle_dev_cpu_collision(sk_buff* skb, netdev_queue* txq, Qdisc* q) {
  if (txq->xmit_lock_owner == smp_processor_id()) {
    kfree_skb(skb);
    static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    if (__ratelimit(&rs)) printk(KERN_WARNING "Dead loop on netdevice %s, fix it urgently!\n", txq->dev->name);
    return static_cast<int>(qdisc_qlen(q));
  }
  softnet_data_of(smp_processor_id())->cpu_collision++;
  return dev_requeue_skb(skb, q);
}

// The next packet to send: the requeued one while its queue can take it,
// else the discipline's choice. A qdisc serving one stopped queue keeps
// its packets rather than dequeue one the driver cannot take.
sk_buff* dequeue_skb(Qdisc* q) {
  sk_buff* skb = q->gso_skb;
  netdev_queue* txq = q->dev_queue;
  if (skb) {
    txq = netdev_get_tx_queue(txq->dev, skb->queue_mapping);
    if (netif_xmit_frozen_or_stopped(txq)) return nullptr;
    q->gso_skb = nullptr;
    q->qlen--;
    return skb;
  }
  if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(txq)) return nullptr;
  return q->dequeue(q);
}

// Sends one packet; non-zero when the qdisc may have more to send now.
int qdisc_restart(Qdisc* q) {
  sk_buff* skb = dequeue_skb(q);
  if (!skb) return 0;
  // A packet that waited in a qdisc must own its route reference: the
  // read-side section that lent it ended long ago.
  WARN_ON_ONCE(skb->_skb_refdst & SKB_DST_NOREF);
  net_device* dev = q->dev_queue->dev;
  netdev_queue* txq = netdev_get_tx_queue(dev, skb->queue_mapping);
  return sch_direct_xmit(skb, q, dev, txq, &q->lock);
}

}  // namespace

void qdisc_bstats_update(Qdisc* q, sk_buff* skb) {
  q->bytes += qdisc_pkt_len(skb);
  q->packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1u;
}

int sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock* root_lock) {
  spin_unlock(root_lock);
  int cpu = smp_processor_id();
  hard_tx_lock(dev, txq, cpu);
  int rc = NETDEV_TX_BUSY;
  if (!netif_xmit_frozen_or_stopped(txq)) rc = dev_hard_start_xmit(skb, dev, txq);
  hard_tx_unlock(dev, txq);
  spin_lock(root_lock);

  int ret;
  if (dev_xmit_complete(rc)) {
    ret = static_cast<int>(qdisc_qlen(q));
  } else if (rc == NETDEV_TX_LOCKED) {
    ret = handle_dev_cpu_collision(skb, txq, q);
  } else {
    if (rc != NETDEV_TX_BUSY) {
      static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
      if (__ratelimit(&rs)) printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, rc, q->qlen);
    }
    ret = dev_requeue_skb(skb, q);
  }
  if (ret && netif_xmit_frozen_or_stopped(txq)) ret = 0;
  return ret;
}

void __qdisc_run(Qdisc* q) {
  int quota = weight_p;
  while (qdisc_restart(q)) {
    // Others wait for this CPU: past the quota, or when it should give way,
    // leave the rest to the transmit softirq.
    if (--quota <= 0 || need_resched()) {
      __netif_schedule(q);
      break;
    }
  }
  qdisc_run_end(q);
}

}  // namespace zelvo
