// Receive packet steering: a receive queue's CPU map spreads its packets
// over CPUs by flow hash; the packet goes to the chosen CPU's backlog.
#include <zelvo/cpumask.h>
#include <zelvo/net_flow.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>

namespace zelvo {

atomic_t rps_needed;

int get_rps_cpu(net_device* dev, sk_buff* skb) {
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
  rps_map* map = rcu_dereference(dev->_rx[index].rps_map);
  if (!map) return -1;
  if (map->len == 1) {
    int tcpu = map->cpus[0];
    return cpu_online(tcpu) ? tcpu : -1;
  }
  skb_reset_network_header(skb);
  if (!skb_get_rxhash(skb)) return -1;
  int tcpu = map->cpus[(static_cast<u64>(skb->rxhash) * map->len) >> 32];
  return cpu_online(tcpu) ? tcpu : -1;
}

}  // namespace zelvo
