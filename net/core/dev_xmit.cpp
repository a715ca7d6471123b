// The transmit path: a packet goes through its device's queueing
// discipline to the driver, or straight to the driver when the device has
// no queue; stopped queues are restarted from the transmit softirq.
#include <asm/bitops.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/bottom_half.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/net_sched.h>
#include <zelvo/err.h>
#include <zelvo/hardirq.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

constexpr u16 ETH_P_8021Q_BE = 0x0081;  // 0x8100 in network order
constexpr u64 CSUM_FEATURES = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;

// Writes the packet's tag into its frame behind the two addresses; false
// when no head room could be made (the packet is then freed).
bool put_vlan_tag(sk_buff* skb) {
  if (skb_headroom(skb) < 4 || skb_cloned(skb)) {
    int grow = skb_headroom(skb) < 4 ? 32 : 0;
    if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
      kfree_skb(skb);
      return false;
    }
  }
  u8* p = skb_push(skb, 4);
  memmove(p, p + 4, 2 * ETH_ALEN);
  u16 tci = static_cast<u16>(skb->vlan_tci & ~VLAN_TAG_PRESENT);
  p[12] = 0x81;
  p[13] = 0x00;
  p[14] = static_cast<u8>(tci >> 8);
  p[15] = static_cast<u8>(tci);
  skb->mac_header = static_cast<u16>(skb->mac_header - 4);
  skb->protocol = ETH_P_8021Q_BE;
  skb->vlan_tci = 0;
  return true;
}

// Cuts the packet into segments chained on its next pointer; the
// segments' destructor frees what the driver did not take. An error when
// segmentation failed; no segments when the device can take it whole.
int dev_gso_segment(sk_buff* skb, u64 features) {
  sk_buff* segs = skb_gso_segment(skb, features);
  if (IS_ERR(segs)) return static_cast<int>(PTR_ERR(segs));
  if (!segs) return 0;
  skb->next = segs;
  DEV_GSO_CB(skb)->destructor = skb->destructor;
  skb->destructor = dev_gso_skb_destructor;
  return 0;
}

// Hands the segments chained on skb to the driver one by one.
int xmit_segments(sk_buff* skb, net_device* dev, netdev_queue* txq) {
  int rc = NETDEV_TX_OK;
  do {
    sk_buff* nskb = skb->next;
    skb->next = nskb->next;
    nskb->next = nullptr;
    if (dev->priv_flags & IFF_XMIT_DST_RELEASE) skb_dst_drop(nskb);
    dev_queue_xmit_nit(nskb, dev);
    rc = dev->netdev_ops->ndo_start_xmit(nskb, dev);
    if (rc != NETDEV_TX_OK) {
      if (rc & ~0xF0) break;  // not busy or locked: the driver's error ends the list
      nskb->next = skb->next;
      skb->next = nskb;
      return rc;
    }
    txq->trans_start = jiffies;
    if (netif_tx_queue_stopped(txq) && skb->next) return NETDEV_TX_BUSY;
  } while (skb->next);
  if (!skb->next) skb->destructor = DEV_GSO_CB(skb)->destructor;
  kfree_skb(skb);
  return rc;
}

// Nested transmits through queueless devices on each CPU.
int xmit_recursion[NR_CPUS];
constexpr int RECURSION_LIMIT = 10;

// A device without a queue (lo, software devices) gets the packet
// straight away; one that sends into itself, directly or through others,
// would recurse forever and loses the packet instead.
int xmit_direct(sk_buff* skb, net_device* dev, netdev_queue* txq) {
  if (dev->flags & IFF_UP) {
    int cpu = smp_processor_id();
    if (txq->xmit_lock_owner == cpu || xmit_recursion[cpu] > RECURSION_LIMIT) {
      static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
      if (__ratelimit(&rs)) printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
    } else {
      hard_tx_lock(dev, txq, cpu);
      if (!netif_xmit_stopped(txq)) {
        xmit_recursion[cpu]++;
        int rc = dev_hard_start_xmit(skb, dev, txq);
        xmit_recursion[cpu]--;
        if (rc < 15) {
          hard_tx_unlock(dev, txq);
          return rc;
        }
      }
      hard_tx_unlock(dev, txq);
      static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
      if (__ratelimit(&rs)) printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
    }
  }
  kfree_skb(skb);
  return -ENETDOWN;
}

// The bytes a packet stands for on the wire: a segmentation packet
// repeats its headers in every segment.
void qdisc_pkt_len_init(sk_buff* skb) {
  u32 len = skb->len;
  skb_shared_info* shinfo = skb_shinfo(skb);
  if (shinfo->gso_size && shinfo->gso_segs > 1) {
    u32 hdr_len = static_cast<u32>(skb->transport_header - skb->mac_header);
    if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
      hdr_len += static_cast<u32>(skb_transport_header(skb)[12] >> 4) * 4;  // TCP data offset
    else
      hdr_len += 8;
    len += (shinfo->gso_segs - 1u) * hdr_len;
  }
  qdisc_cb(skb)->pkt_len = len;
}

// Offers the packet to the queue's qdisc. An empty qdisc that nobody runs
// is passed by: the packet goes to the driver at once. Senders that find
// the qdisc running wait on its busy lock, so that the CPU sending from
// it gets the qdisc lock back quickly.
int dev_xmit_skb(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq) {
  qdisc_pkt_len_init(skb);
  bool contended = qdisc_is_running(q);
  if (contended) spin_lock(&q->busylock);
  spin_lock(&q->lock);
  int rc;
  if (test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
    kfree_skb(skb);
    rc = NET_XMIT_DROP;
  } else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
    if (!(dev->priv_flags & IFF_XMIT_DST_RELEASE)) skb_dst_force(skb);
    qdisc_bstats_update(q, skb);
    if (sch_direct_xmit(skb, q, dev, txq, &q->lock)) {
      if (contended) {
        spin_unlock(&q->busylock);
        contended = false;
      }
      __qdisc_run(q);
    } else {
      qdisc_run_end(q);
    }
    rc = NET_XMIT_SUCCESS;
  } else {
    skb_dst_force(skb);
    rc = q->enqueue(skb, q) & NET_XMIT_MASK;
    if (qdisc_run_begin(q)) {
      if (contended) {
        spin_unlock(&q->busylock);
        contended = false;
      }
      __qdisc_run(q);
    }
  }
  spin_unlock(&q->lock);
  if (contended) spin_unlock(&q->busylock);
  return rc;
}

// A device that takes a packet in one piece gets its pages and listed
// packets copied into the linear part.
bool needs_linearize(const sk_buff* skb, u64 features) {
  return (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)) ||
         (skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST));
}

}  // namespace

int dev_hard_start_xmit(sk_buff* skb, net_device* dev, netdev_queue* txq) {
  if (skb->next) return xmit_segments(skb, dev, txq);
  if (dev->priv_flags & IFF_XMIT_DST_RELEASE) skb_dst_drop(skb);
  u64 features = netif_skb_features(skb);
  if ((skb->vlan_tci & VLAN_TAG_PRESENT) && !(features & NETIF_F_HW_VLAN_TX)) {
    if (!put_vlan_tag(skb)) return NETDEV_TX_OK;
    features = netif_skb_features(skb);
  }
  // A device that cannot checksum the packet cannot segment it either
  // (each segment needs its own sum): segment it here rather than hand
  // the driver a super-packet whose checksum nobody completes.
  bool segment = netif_needs_gso(skb, features) || (skb_is_gso(skb) && !(features & CSUM_FEATURES));
  if (segment) {
    if (dev_gso_segment(skb, features)) {
      kfree_skb(skb);
      return NETDEV_TX_OK;
    }
    if (skb->next) return xmit_segments(skb, dev, txq);
  } else if (needs_linearize(skb, features) && __skb_linearize(skb)) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    skb->transport_header = skb->csum_start;
    if (!(features & CSUM_FEATURES) && skb_checksum_help(skb)) {
      kfree_skb(skb);
      return NETDEV_TX_OK;
    }
  }
  dev_queue_xmit_nit(skb, dev);
  int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
  if (rc == NETDEV_TX_OK) txq->trans_start = jiffies;
  return rc;
}

int dev_queue_xmit(sk_buff* skb) {
  net_device* dev = skb->dev;
  skb_reset_mac_header(skb);
  local_bh_disable();
  netdev_queue* txq = netdev_pick_tx(dev, skb);
  Qdisc* q = txq->qdisc;
  // A device that is down (or was never opened) has noop here, which
  // drops what it is given.
  int rc = q->enqueue ? dev_xmit_skb(skb, q, dev, txq) : xmit_direct(skb, dev, txq);
  local_bh_enable();
  return rc;
}

// What waited in the qdisc while the driver was full goes out from the
// transmit softirq: the next packet sent may be a long time away.
void netif_tx_wake_queue(netdev_queue* txq) {
  if (!test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state)) return;
  Qdisc* q = txq->qdisc;
  // A device that is down, or has no queue, holds nothing to send.
  if (q && q != &noop_qdisc && q->enqueue) __netif_schedule(q);
}

namespace {

// Appends a scheduled qdisc to this CPU's output list for its transmit
// softirq.
void output_queue_add(Qdisc* q) {
  u32 flags = arch_local_irq_save();
  softnet_data* sd = softnet_data_of(smp_processor_id());
  q->next_sched = nullptr;
  *sd->output_queue_tailp = q;
  sd->output_queue_tailp = &q->next_sched;
  raise_softirq_irqoff(NET_TX_SOFTIRQ);
  arch_local_irq_restore(flags);
}

void clear_scheduled(Qdisc* q) {
  smp_mb();
  clear_bit(__QDISC_STATE_SCHED, &q->state);
}

}  // namespace

void __netif_schedule(Qdisc* q) {
  if (!test_and_set_bit(__QDISC_STATE_SCHED, &q->state)) output_queue_add(q);
}

void qdisc_run_output_queue(softnet_data* sd) {
  if (!sd->output_queue) return;
  u32 flags = arch_local_irq_save();
  Qdisc* head = sd->output_queue;
  sd->output_queue = nullptr;
  sd->output_queue_tailp = &sd->output_queue;
  arch_local_irq_restore(flags);
  while (head) {
    Qdisc* q = head;
    head = q->next_sched;
    if (spin_trylock(&q->lock)) {
      clear_scheduled(q);
      qdisc_run(q);
      spin_unlock(&q->lock);
    } else if (test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
      clear_scheduled(q);
    } else {
      // Another CPU runs it now: try again on the next softirq.
      output_queue_add(q);
    }
  }
}

void netif_tx_start_all_queues(net_device* dev) {
  for (u32 i = 0; i < dev->num_tx_queues; ++i) dev->_tx[i].state &= ~(1u << __QUEUE_STATE_DRV_XOFF);
}

void netif_tx_stop_all_queues(net_device* dev) {
  for (u32 i = 0; i < dev->num_tx_queues; ++i) netif_tx_stop_queue(&dev->_tx[i]);
}

void dev_kfree_skb_irq(sk_buff* skb) {
  if (!skb || atomic_dec_return(&skb->users) != 0) return;
  // Freeing may run destructors that need more than interrupt context:
  // the transmit softirq of this CPU does it.
  u32 flags = arch_local_irq_save();
  skb_queue_tail(&softnet_data_of(smp_processor_id())->completion_queue, skb);
  raise_softirq_irqoff(NET_TX_SOFTIRQ);
  arch_local_irq_restore(flags);
}

void dev_kfree_skb_any(sk_buff* skb) {
  if (in_irq() || arch_irqs_disabled())
    dev_kfree_skb_irq(skb);
  else
    consume_skb(skb);
}

// A driver whose hardware went away (suspended, unplugged) stops every
// queue of a running device; the qdiscs keep what is sent meanwhile.
void netif_device_detach(net_device* dev) {
  if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) netif_tx_stop_all_queues(dev);
}

// The hardware is back: what waited goes out and the watchdog guards it.
void netif_device_attach(net_device* dev) {
  if (test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) || !netif_running(dev)) return;
  for (u32 i = 0; i < dev->num_tx_queues; ++i) netif_tx_wake_queue(&dev->_tx[i]);
  __netdev_watchdog_up(dev);
}

}  // namespace zelvo
