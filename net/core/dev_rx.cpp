// The receive path: how drivers hand packets in (to the backlog or at
// once), and delivery to the protocol handlers and taps by packet type.
#include <zelvo/net/dst.h>
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/bottom_half.h>
#include <zelvo/init.h>
#include <zelvo/net_namespace.h>
#include <zelvo/interrupt.h>
#include <zelvo/list.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/rculist.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/sock.h>
#include <zelvo/timekeeping.h>

#include "dev_internal.h"

namespace zelvo {

int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
int weight_p = 64;
int netdev_budget = 300;
int dev_weight_tx_bias = 1;

namespace {

// Receive stamps are taken only while some sock wants them, either when
// the packet is queued (prequeue) or when it is processed.
void stamp_if_wanted(sk_buff* skb, bool now) {
  if (now && atomic_read(&netstamp_needed) && ktime_is_zero(skb->tstamp)) skb->tstamp = ktime_get_real();
}

inline constexpr u16 ETH_P_ALL = 0x0003;
constexpr u32 PTYPE_HASH_SIZE = 16;

spinlock ptype_lock;
list_head ptype_all = {&ptype_all, &ptype_all};
list_head ptype_base[PTYPE_HASH_SIZE];

// The ethertype hash starts empty.
void ptype_setup() {
  if (ptype_base[0].next) return;
  for (auto& h : ptype_base) INIT_LIST_HEAD(&h);
}

list_head* ptype_head(const packet_type* pt) {
  if (pt->type == cpu_to_be16(ETH_P_ALL)) return &ptype_all;
  return &ptype_base[be16_to_cpu(pt->type) & (PTYPE_HASH_SIZE - 1)];
}

// Zero-copy fragments still belong to the sender: a receiver gets its own
// copy of them, or nothing when that copy fails.
int deliver_skb(sk_buff* skb, packet_type* pt, net_device* orig_dev) {
  if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) return -ENOMEM;
  atomic_inc(&skb->users);
  return pt->func(skb, skb->dev, pt, orig_dev);
}

void net_rx_action(softirq_action*) { net_rx_action_run(); }
void net_tx_action(softirq_action*) { net_tx_action_run(); }

}  // namespace

void net_enable_timestamp() { atomic_inc(&netstamp_needed); }
void net_disable_timestamp() { atomic_dec_return(&netstamp_needed); }

void ptype_walk(void (*show)(packet_type* pt, void* arg), void* arg) {
  rcu_read_lock();
  packet_type* pt;
  list_for_each_entry_rcu(pt, &ptype_all, list) show(pt, arg);
  if (ptype_base[0].next) {
    for (auto& bucket : ptype_base) list_for_each_entry_rcu(pt, &bucket, list) show(pt, arg);
  }
  rcu_read_unlock();
}

void dev_add_pack(packet_type* pt) {
  ptype_setup();
  spin_lock(&ptype_lock);
  list_add_rcu(&pt->list, ptype_head(pt));
  spin_unlock(&ptype_lock);
}

void __dev_remove_pack(packet_type* pt) {
  ptype_setup();
  spin_lock(&ptype_lock);
  list_head* head = ptype_head(pt);
  packet_type* each;
  list_for_each_entry(each, head, list) {
    if (each == pt) {
      list_del_rcu(&pt->list);
      spin_unlock(&ptype_lock);
      return;
    }
  }
  spin_unlock(&ptype_lock);
  printk(KERN_WARNING "dev_remove_pack: %p not found\n", static_cast<void*>(pt));
}

void dev_remove_pack(packet_type* pt) {
  __dev_remove_pack(pt);
  synchronize_net();
}

void synchronize_net() {
  if (rtnl_is_locked())
    synchronize_rcu_expedited();
  else
    synchronize_rcu();
}

int netdev_rx_handler_register(net_device* dev, rx_handler_func_t rx_handler, void* rx_handler_data) {
  ASSERT_RTNL();
  if (dev->rx_handler) return -EBUSY;
  // The data is in place before a receiver can find the handler.
  rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
  rcu_assign_pointer(dev->rx_handler, rx_handler);
  return 0;
}

void netdev_rx_handler_unregister(net_device* dev) {
  ASSERT_RTNL();
  rcu_assign_pointer(dev->rx_handler, nullptr);
  // A receiver that still runs the handler may still use its data.
  synchronize_net();
  rcu_assign_pointer(dev->rx_handler_data, nullptr);
}

namespace {
bool tap_of_sender(packet_type* pt, sk_buff* skb) {
  if (!skb->sk) return false;
  if (pt->match) return pt->match(pt, skb->sk);
  return pt->af_packet_priv == skb->sk;
}
}  // namespace

void dev_queue_xmit_nit(sk_buff* skb, net_device* dev) {
  if (list_empty(&ptype_all)) return;
  sk_buff* skb2 = nullptr;
  packet_type* pt_prev = nullptr;
  rcu_read_lock();
  packet_type* ptype;
  list_for_each_entry_rcu(ptype, &ptype_all, list) {
    // A socket does not see its own transmissions again.
    if ((ptype->dev && ptype->dev != dev) || tap_of_sender(ptype, skb)) continue;
    if (pt_prev) {
      deliver_skb(skb2, pt_prev, dev);
      pt_prev = ptype;
      continue;
    }
    skb2 = skb_clone(skb, GFP_ATOMIC);
    if (!skb2) break;
    if (atomic_read(&netstamp_needed)) skb2->tstamp = ktime_get_real();
    skb_reset_mac_header(skb2);
    if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
      static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
      if (__ratelimit(&rs))
        printk(KERN_CRIT "protocol %04x is buggy, dev %s\n", be16_to_cpu(skb2->protocol), dev->name);
      skb_reset_network_header(skb2);
    }
    skb2->transport_header = skb2->network_header;
    skb2->pkt_type = PACKET_OUTGOING;
    pt_prev = ptype;
  }
  if (pt_prev) pt_prev->func(skb2, skb2->dev, pt_prev, dev);
  rcu_read_unlock();
}

int netif_rx(sk_buff* skb) {
  stamp_if_wanted(skb, netdev_tstamp_prequeue);
  if (atomic_read(&rps_needed) && skb->dev) {
    rcu_read_lock();
    rps_dev_flow* rflow = nullptr;
    int cpu = get_rps_cpu(skb->dev, skb, &rflow);
    if (cpu < 0) cpu = smp_processor_id();
    int ret = enqueue_to_backlog(skb, cpu, rflow ? &rflow->last_qtail : nullptr);
    rcu_read_unlock();
    return ret;
  }
  return enqueue_to_backlog(skb, smp_processor_id(), nullptr);
}

int dev_forward_skb(net_device* dev, sk_buff* skb) {
  skb_orphan(skb);
  if (!(dev->flags & IFF_UP) || (!skb_is_gso(skb) && skb->len > dev->mtu + dev->hard_header_len + static_cast<u32>(VLAN_HLEN))) {
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  // It arrives as if new: nothing of its sending side stays with it.
  skb->skb_iif = 0;
  skb->dev = dev;
  skb_dst_drop(skb);
  skb->tstamp = {};
  skb->pkt_type = PACKET_HOST;
  skb->protocol = eth_type_trans(skb, dev);
  skb->mark = 0;
  return netif_rx(skb);
}

int netif_rx_ni(sk_buff* skb) {
  local_bh_disable();
  int err = netif_rx(skb);
  local_bh_enable();
  return err;
}

// A copy of an outgoing packet received back by this host, as the
// device's own loopback: it keeps its route, so input delivers it locally.
int dev_loopback_xmit(sk_buff* skb) {
  skb_reset_mac_header(skb);
  __skb_pull(skb, static_cast<u32>(skb_network_header(skb) - skb->data));
  skb->pkt_type = PACKET_LOOPBACK;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  if (!skb_dst(skb)) printk(KERN_WARNING "dev_loopback_xmit: packet without route\n");
  netif_rx_ni(skb);
  return 0;
}

namespace {

// Offers the packet to the taps of its device; the last matching one is
// left pending in *pt_prev.
void deliver_to_taps(sk_buff* skb, packet_type** pt_prev, net_device* orig_dev) {
  packet_type* ptype;
  list_for_each_entry_rcu(ptype, &ptype_all, list) {
    if (!ptype->dev || ptype->dev == skb->dev) {
      if (*pt_prev) deliver_skb(skb, *pt_prev, orig_dev);
      *pt_prev = ptype;
    }
  }
}

// The handlers of the packet's type bound to no device (unless exact), to
// its current device or to the one it arrived on.
void deliver_by_type(sk_buff* skb, packet_type** pt_prev, net_device* orig_dev, bool exact) {
  net_device* null_or_dev = exact ? skb->dev : nullptr;
  packet_type* ptype;
  list_for_each_entry_rcu(ptype, &ptype_base[be16_to_cpu(skb->protocol) & (PTYPE_HASH_SIZE - 1)], list) {
    if (ptype->type == skb->protocol &&
        (ptype->dev == null_or_dev || ptype->dev == skb->dev || ptype->dev == orig_dev)) {
      if (*pt_prev) deliver_skb(skb, *pt_prev, orig_dev);
      *pt_prev = ptype;
    }
  }
}

}  // namespace

namespace {

constexpr u16 RX_VLAN_VID_MASK = 0x0fff;

// What a packet from the memory reserves may carry: what reclaim over
// the network needs, nothing else.
bool reserve_protocol(u16 protocol) {
  switch (be16_to_cpu(protocol)) {
    case 0x0806:  // ARP
    case 0x0800:  // IPv4
    case 0x86DD:  // IPv6
    case 0x8100:  // 802.1Q
      return true;
    default:
      return false;
  }
}

// The last handler gets the packet itself.
int deliver_last(sk_buff* skb, packet_type* pt_prev, net_device* orig_dev) {
  if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) {
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

}  // namespace

// Taps first (each sees the packet once per round), then the device's
// receive handler, which may hand the packet on as from another device
// (a new round), then the handlers of its ethertype.
int __netif_receive_skb_core(sk_buff* skb, bool pfmemalloc) {
  ptype_setup();
  stamp_if_wanted(skb, !netdev_tstamp_prequeue);
  net_device* orig_dev = skb->dev;
  skb_reset_network_header(skb);
  if (skb->transport_header == SKB_HEADER_UNSET) skb_reset_transport_header(skb);
  if (skb_mac_header_was_set(skb)) skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  packet_type* pt_prev = nullptr;
  bool exact = false;
  rcu_read_lock();
  for (;;) {
    skb->skb_iif = skb->dev->ifindex;
    softnet_data_of(smp_processor_id())->processed++;
    if (pfmemalloc) {
      if (!reserve_protocol(skb->protocol)) goto drop;
    } else {
      deliver_to_taps(skb, &pt_prev, orig_dev);
    }
    if ((skb->vlan_tci & VLAN_TAG_PRESENT) && pt_prev) {
      deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    rx_handler_func_t rx_handler = rcu_dereference(skb->dev->rx_handler);
    if (!rx_handler) break;
    if (pt_prev) {
      deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = nullptr;
    }
    rx_handler_result_t result = rx_handler(&skb);
    if (result == RX_HANDLER_CONSUMED) {
      rcu_read_unlock();
      return NET_RX_SUCCESS;
    }
    if (result == RX_HANDLER_ANOTHER) continue;
    BUG_ON(result != RX_HANDLER_EXACT && result != RX_HANDLER_PASS);
    exact = result == RX_HANDLER_EXACT;
    break;
  }
  // No VLAN devices here: a tagged frame for a VLAN is not for this host.
  if ((skb->vlan_tci & VLAN_TAG_PRESENT) && (skb->vlan_tci & RX_VLAN_VID_MASK)) skb->pkt_type = PACKET_OTHERHOST;
  deliver_by_type(skb, &pt_prev, orig_dev, exact);
  if (pt_prev) {
    int ret = deliver_last(skb, pt_prev, orig_dev);
    rcu_read_unlock();
    return ret;
  }
drop:
  atomic_inc(&skb->dev->rx_dropped);
  kfree_skb(skb);
  rcu_read_unlock();
  return NET_RX_DROP;
}

int __netif_receive_skb(sk_buff* skb) {
  // Only while some sock lives on the reserves does their packet get the
  // narrow path. What the handlers allocate for it (the reply that lets
  // reclaim go on) may come from the reserves too; the task's own flag is
  // put back afterwards, set or not.
  if (memalloc_socks && skb->pfmemalloc) {
    task_struct* cur = get_current();
    const u32 saved = cur->flags & TASK_F_MEMALLOC;
    cur->flags |= TASK_F_MEMALLOC;
    int ret = __netif_receive_skb_core(skb, true);
    cur->flags = (cur->flags & ~TASK_F_MEMALLOC) | saved;
    return ret;
  }
  return __netif_receive_skb_core(skb, false);
}

int netif_receive_skb(sk_buff* skb) {
  stamp_if_wanted(skb, netdev_tstamp_prequeue);
  if (atomic_read(&rps_needed) && skb->dev) {
    rcu_read_lock();
    rps_dev_flow* rflow = nullptr;
    int cpu = get_rps_cpu(skb->dev, skb, &rflow);
    if (cpu >= 0) {
      int ret = enqueue_to_backlog(skb, cpu, rflow ? &rflow->last_qtail : nullptr);
      rcu_read_unlock();
      return ret;
    }
    rcu_read_unlock();
  }
  return __netif_receive_skb(skb);
}

void net_tx_action_run() {
  softnet_data* sd = softnet_data_of(smp_processor_id());
  while (sk_buff* skb = skb_dequeue(&sd->completion_queue)) {
    WARN_ON(atomic_read(&skb->users) != 0);
    __kfree_skb(skb);
  }
  qdisc_run_output_queue(sd);
}

int dev_boot_phase = 1;

// Tests bring networking up more than once; only the first call sets up.
int net_dev_init() {
  static bool done;
  if (done) return 0;
  done = true;
  BUG_ON(!dev_boot_phase);
  softnet_data_of(0);
  ptype_setup();
  net_ns_init();
  if (dev_proc_init()) return -ENOMEM;
  if (netdev_kobject_init()) return -ENOMEM;
  if (register_pernet_subsys(&netdev_net_ops)) return -ENOMEM;
  if (register_pernet_device(&default_device_ops)) return -ENOMEM;
  open_softirq(NET_TX_SOFTIRQ, net_tx_action);
  open_softirq(NET_RX_SOFTIRQ, net_rx_action);
  dst_init();
  dev_boot_phase = 0;
  return 0;
}
subsys_initcall(net_dev_init);

}  // namespace zelvo
