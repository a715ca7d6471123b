// The transmit path: a packet goes through its device's queueing
// discipline to the driver, or straight to the driver when the device has
// no queue; stopped queues are restarted from the transmit softirq.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/bottom_half.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

namespace zelvo {

namespace {

int xmit_direct(sk_buff* skb, net_device* dev, netdev_queue* txq) {
  int rc = -ENETDOWN;
  if (dev->flags & IFF_UP) {
    spin_lock(&txq->_xmit_lock);
    if (!netif_tx_queue_stopped(txq)) {
      rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
      if (rc == NETDEV_TX_OK) txq->trans_start = jiffies;
      spin_unlock(&txq->_xmit_lock);
      if (rc == NETDEV_TX_OK) return NET_XMIT_SUCCESS;
    } else {
      spin_unlock(&txq->_xmit_lock);
    }
    static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    if (__ratelimit(&rs)) printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
    rc = -ENETDOWN;
  }
  kfree_skb(skb);
  return rc;
}

}  // namespace

int dev_queue_xmit(sk_buff* skb) {
  net_device* dev = skb->dev;
  u16 index = 0;
  if (dev->real_num_tx_queues > 1 && dev->netdev_ops->ndo_select_queue)
    index = dev->netdev_ops->ndo_select_queue(dev, skb);
  if (index >= dev->real_num_tx_queues) index = 0;
  skb->queue_mapping = index;
  netdev_queue* txq = netdev_get_tx_queue(dev, index);
  local_bh_disable();
  Qdisc* q = txq->qdisc;
  int rc;
  if (q->enqueue) {
    spin_lock(&q->lock);
    rc = q->enqueue(skb, q);
    __qdisc_run(q);
    spin_unlock(&q->lock);
  } else if (q == &noop_qdisc) {
    // A device that is down (or was never opened) drops what it is given.
    rc = q->enqueue ? q->enqueue(skb, q) : (kfree_skb(skb), NET_XMIT_DROP);
  } else {
    rc = xmit_direct(skb, dev, txq);
  }
  local_bh_enable();
  return rc;
}

void netif_tx_wake_queue(netdev_queue* txq) {
  txq->state &= ~(1u << __QUEUE_STATE_DRV_XOFF);
  raise_softirq(NET_TX_SOFTIRQ);
}

void netif_tx_start_all_queues(net_device* dev) {
  for (u32 i = 0; i < dev->num_tx_queues; ++i) dev->_tx[i].state &= ~(1u << __QUEUE_STATE_DRV_XOFF);
}

void netif_tx_stop_all_queues(net_device* dev) {
  for (u32 i = 0; i < dev->num_tx_queues; ++i) netif_tx_stop_queue(&dev->_tx[i]);
}

void dev_kfree_skb_any(sk_buff* skb) { kfree_skb(skb); }

}  // namespace zelvo
