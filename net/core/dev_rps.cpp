// Receive packet steering: a receive queue's CPU map spreads its packets
// over CPUs by flow hash; with a flow table and the socket flow table a
// flow follows the CPU its reader runs on, moving only once none of its
// packets can still wait in the old CPU's backlog. The packet goes to the
// chosen CPU's backlog.
#include <zelvo/cpumask.h>
#include <zelvo/net_flow.h>
#include <zelvo/cpu_rmap.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/smp.h>

namespace zelvo {

atomic_t rps_needed;
struct rps_sock_flow_table* rps_sock_flow_table;

namespace {

bool valid_online(u32 cpu) { return cpu < NR_CPUS && cpu_online(static_cast<int>(cpu)); }

// With an accelerated steering map and n-tuple filters, the device is asked
// to deliver the flow to the receive queue nearest next_cpu; the filter it
// set up marks that queue's entry, which then stands for the flow.
rps_dev_flow* steer_in_hardware(net_device* dev, sk_buff* skb, rps_dev_flow* rflow, u16 next_cpu) {
  if (!skb->queue_mapping || !dev->rx_cpu_rmap || !(dev->features & NETIF_F_NTUPLE) ||
      !dev->netdev_ops->ndo_rx_flow_steer)
    return rflow;
  u16 rxq_index = dev->rx_cpu_rmap->near[next_cpu].index;
  if (rxq_index == skb->queue_mapping - 1u || rxq_index >= dev->real_num_rx_queues) return rflow;
  rps_dev_flow_table* flow_table = rcu_dereference(dev->_rx[rxq_index].rps_flow_table);
  if (!flow_table) return rflow;
  u32 flow_id = skb->rxhash & flow_table->mask;
  int rc = dev->netdev_ops->ndo_rx_flow_steer(dev, skb, rxq_index, flow_id);
  if (rc < 0) return rflow;
  rps_dev_flow* old_rflow = rflow;
  rflow = &flow_table->flows[flow_id];
  rflow->filter = static_cast<u16>(rc);
  if (old_rflow->filter == rflow->filter) old_rflow->filter = RPS_NO_FILTER;
  return rflow;
}

// Moves the flow to next_cpu.
rps_dev_flow* set_rps_cpu(net_device* dev, sk_buff* skb, rps_dev_flow* rflow, u16 next_cpu) {
  if (next_cpu < NR_CPUS) {
    rflow = steer_in_hardware(dev, skb, rflow, next_cpu);
    rflow->last_qtail = softnet_data_of(next_cpu)->input_queue_head;
  }
  rflow->cpu = next_cpu;
  return rflow;
}

}  // namespace

void rps_record_sock_flow(u32 hash) {
  if (!hash) return;
  rcu_read_lock();
  struct rps_sock_flow_table* table = rcu_dereference(rps_sock_flow_table);
  if (table) {
    u16 cpu = static_cast<u16>(smp_processor_id());
    u16* ent = &table->ents[hash & table->mask];
    if (__atomic_load_n(ent, __ATOMIC_RELAXED) != cpu) __atomic_store_n(ent, cpu, __ATOMIC_RELAXED);
  }
  rcu_read_unlock();
}

void rps_reset_sock_flow(u32 hash) {
  if (!hash) return;
  rcu_read_lock();
  struct rps_sock_flow_table* table = rcu_dereference(rps_sock_flow_table);
  if (table) __atomic_store_n(&table->ents[hash & table->mask], RPS_NO_CPU, __ATOMIC_RELAXED);
  rcu_read_unlock();
}

int get_rps_cpu(net_device* dev, sk_buff* skb, rps_dev_flow** rflowp) {
  if (!dev->_rx) return -1;
  u32 index = 0;
  if (skb->queue_mapping) {
    index = skb->queue_mapping - 1u;
    if (index >= dev->real_num_rx_queues) {
      static bool warned;
      if (dev->real_num_rx_queues > 1 && !warned) {
        warned = true;
        printk(KERN_WARNING "%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index,
               dev->real_num_rx_queues);
      }
      return -1;
    }
  }
  netdev_rx_queue* rxqueue = &dev->_rx[index];
  rps_map* map = rcu_dereference(rxqueue->rps_map);
  rps_dev_flow_table* flow_table = rcu_dereference(rxqueue->rps_flow_table);
  if (map) {
    if (map->len == 1 && !flow_table) {
      int tcpu = map->cpus[0];
      return cpu_online(tcpu) ? tcpu : -1;
    }
  } else if (!flow_table) {
    return -1;
  }
  skb_reset_network_header(skb);
  if (!skb_get_rxhash(skb)) return -1;
  u32 hash = skb->rxhash;
  struct rps_sock_flow_table* sock_table = rcu_dereference(rps_sock_flow_table);
  if (flow_table && sock_table) {
    rps_dev_flow* rflow = &flow_table->flows[hash & flow_table->mask];
    u16 tcpu = rflow->cpu;
    u16 next_cpu = __atomic_load_n(&sock_table->ents[hash & sock_table->mask], __ATOMIC_RELAXED);
    // The flow stays while packets of it may still wait on its CPU: that
    // CPU has not yet dequeued up to the flow's last enqueue.
    if (tcpu != next_cpu &&
        (!valid_online(tcpu) ||
         static_cast<s32>(softnet_data_of(tcpu)->input_queue_head - rflow->last_qtail) >= 0)) {
      tcpu = next_cpu;
      rflow = set_rps_cpu(dev, skb, rflow, next_cpu);
    }
    if (valid_online(tcpu)) {
      *rflowp = rflow;
      return tcpu;
    }
  }
  if (map) {
    int tcpu = map->cpus[(static_cast<u64>(hash) * map->len) >> 32];
    if (cpu_online(tcpu)) return tcpu;
  }
  return -1;
}

bool rps_may_expire_flow(net_device* dev, u16 rxq_index, u32 flow_id, u16 filter_id) {
  if (!dev->_rx || rxq_index >= dev->real_num_rx_queues) return true;
  bool expire = true;
  rcu_read_lock();
  rps_dev_flow_table* flow_table = rcu_dereference(dev->_rx[rxq_index].rps_flow_table);
  if (flow_table && flow_id <= flow_table->mask) {
    rps_dev_flow* rflow = &flow_table->flows[flow_id];
    u16 cpu = rflow->cpu;
    if (rflow->filter == filter_id && cpu < NR_CPUS &&
        static_cast<s32>(softnet_data_of(cpu)->input_queue_head - rflow->last_qtail) <
            static_cast<s32>(10 * flow_table->mask))
      expire = false;
  }
  rcu_read_unlock();
  return expire;
}

}  // namespace zelvo
