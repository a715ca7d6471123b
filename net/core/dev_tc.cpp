// Traffic classes of a device: each class owns a range of transmit queues
// and a packet's priority picks the class, so that transmit hashing spreads
// a class's flows over its own queues only.
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

namespace zelvo {

int netdev_set_num_tc(net_device* dev, u8 num_tc) {
  if (num_tc > TC_MAX_QUEUE) return -EINVAL;
  dev->num_tc = num_tc;
  return 0;
}

void netdev_reset_tc(net_device* dev) {
  dev->num_tc = 0;
  memset(dev->tc_to_txq, 0, sizeof dev->tc_to_txq);
  memset(dev->prio_tc_map, 0, sizeof dev->prio_tc_map);
}

int netdev_set_tc_queue(net_device* dev, u8 tc, u16 count, u16 offset) {
  if (tc >= dev->num_tc) return -EINVAL;
  dev->tc_to_txq[tc].count = count;
  dev->tc_to_txq[tc].offset = offset;
  return 0;
}

int netdev_set_prio_tc_map(net_device* dev, u8 prio, u8 tc) {
  if (tc >= dev->num_tc) return -EINVAL;
  dev->prio_tc_map[prio & TC_BITMASK] = tc & TC_BITMASK;
  return 0;
}

void netif_setup_tc(net_device* dev, u32 txq) {
  const netdev_tc_txq* tc = &dev->tc_to_txq[0];
  if (static_cast<u32>(tc->offset) + tc->count > txq) {
    printk(KERN_WARNING "Number of in use tx queues changed invalidating tc mappings. Priority traffic "
                        "classification disabled!\n");
    dev->num_tc = 0;
    return;
  }
  for (int prio = 1; prio <= TC_BITMASK; ++prio) {
    int q = netdev_get_prio_tc_map(dev, static_cast<u32>(prio));
    tc = &dev->tc_to_txq[q];
    if (static_cast<u32>(tc->offset) + tc->count > txq) {
      printk(KERN_WARNING "Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. "
                          "Setting map to 0\n",
             prio, q);
      netdev_set_prio_tc_map(dev, static_cast<u8>(prio), 0);
    }
  }
}

}  // namespace zelvo
