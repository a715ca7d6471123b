// The receive path: the per-CPU backlog that drivers queue packets on, the
// receive softirq that empties it, and delivery to the protocol handlers
// and taps by packet type.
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
#include <zelvo/rculist.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>

namespace zelvo {

int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
int weight_p = 64;
int netdev_budget = 300;
int dev_weight_tx_bias = 1;

namespace {

inline constexpr u16 ETH_P_ALL = 0x0003;
constexpr u32 PTYPE_HASH_SIZE = 16;

softnet_data softnet[NR_CPUS];
bool softnet_ready;
spinlock ptype_lock;
list_head ptype_all = {&ptype_all, &ptype_all};
list_head ptype_base[PTYPE_HASH_SIZE];

void softnet_setup() {
  if (softnet_ready) return;
  softnet_ready = true;
  for (auto& sd : softnet) {
    skb_queue_head_init(&sd.input_pkt_queue);
    skb_queue_head_init(&sd.process_queue);
    skb_queue_head_init(&sd.completion_queue);
    INIT_LIST_HEAD(&sd.poll_list);
  }
  for (auto& h : ptype_base) INIT_LIST_HEAD(&h);
}

list_head* ptype_head(const packet_type* pt) {
  if (pt->type == cpu_to_be16(ETH_P_ALL)) return &ptype_all;
  return &ptype_base[be16_to_cpu(pt->type) & (PTYPE_HASH_SIZE - 1)];
}

int deliver_skb(sk_buff* skb, packet_type* pt, net_device* orig_dev) {
  atomic_inc(&skb->users);
  return pt->func(skb, skb->dev, pt, orig_dev);
}

void net_rx_action(softirq_action*) { net_rx_action_run(); }
void net_tx_action(softirq_action*) { net_tx_action_run(); }

}  // namespace

softnet_data* softnet_data_of(int cpu) {
  softnet_setup();
  return &softnet[cpu];
}

void dev_add_pack(packet_type* pt) {
  softnet_setup();
  spin_lock(&ptype_lock);
  list_add_rcu(&pt->list, ptype_head(pt));
  spin_unlock(&ptype_lock);
}

void __dev_remove_pack(packet_type* pt) {
  spin_lock(&ptype_lock);
  list_del_rcu(&pt->list);
  spin_unlock(&ptype_lock);
}

void dev_remove_pack(packet_type* pt) {
  __dev_remove_pack(pt);
  synchronize_rcu();
}

int netif_rx(sk_buff* skb) {
  softnet_setup();
  u32 flags = arch_local_irq_save();
  softnet_data* sd = &softnet[smp_processor_id()];
  int ret;
  if (skb_queue_len(&sd->input_pkt_queue) <= static_cast<u32>(netdev_max_backlog)) {
    skb_queue_tail(&sd->input_pkt_queue, skb);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    ret = NET_RX_SUCCESS;
  } else {
    sd->dropped++;
    kfree_skb(skb);
    ret = NET_RX_DROP;
  }
  arch_local_irq_restore(flags);
  return ret;
}

int netif_rx_ni(sk_buff* skb) {
  local_bh_disable();
  int err = netif_rx(skb);
  local_bh_enable();
  return err;
}

int netif_receive_skb(sk_buff* skb) {
  net_device* orig_dev = skb->dev;
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  skb->skb_iif = skb->dev->ifindex;
  packet_type* pt_prev = nullptr;
  int ret = NET_RX_DROP;
  rcu_read_lock();
  packet_type* ptype;
  list_for_each_entry_rcu(ptype, &ptype_all, list) {
    if (!ptype->dev || ptype->dev == skb->dev) {
      if (pt_prev) deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = ptype;
    }
  }
  list_for_each_entry_rcu(ptype, &ptype_base[be16_to_cpu(skb->protocol) & (PTYPE_HASH_SIZE - 1)], list) {
    if (ptype->type == skb->protocol && (!ptype->dev || ptype->dev == skb->dev)) {
      if (pt_prev) deliver_skb(skb, pt_prev, orig_dev);
      pt_prev = ptype;
    }
  }
  if (pt_prev) {
    ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
  } else {
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
  }
  rcu_read_unlock();
  return ret;
}

void net_rx_action_run() {
  softnet_setup();
  softnet_data* sd = &softnet[smp_processor_id()];
  int budget = net_rx_napi_polls(sd, netdev_budget);
  while (budget-- > 0) {
    sk_buff* skb = skb_dequeue(&sd->input_pkt_queue);
    if (!skb) return;
    sd->processed++;
    netif_receive_skb(skb);
  }
  sd->time_squeeze++;
  raise_softirq(NET_RX_SOFTIRQ);
}

void net_tx_action_run() {
  softnet_setup();
  softnet_data* sd = &softnet[smp_processor_id()];
  while (sk_buff* skb = skb_dequeue(&sd->completion_queue)) __kfree_skb(skb);
}

int net_dev_init() {
  static bool done;
  if (done) return 0;
  done = true;
  softnet_setup();
  net_ns_init();
  if (dev_proc_init()) return -ENOMEM;
  if (netdev_kobject_init()) return -ENOMEM;
  open_softirq(NET_TX_SOFTIRQ, net_tx_action);
  open_softirq(NET_RX_SOFTIRQ, net_rx_action);
  dst_init();
  return 0;
}
subsys_initcall(net_dev_init);

}  // namespace zelvo
