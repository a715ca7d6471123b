// A small Ethernet driver for tests: devices "zt%d" whose transmit keeps
// the packets it is given (or refuses them while the test stalls it), and
// whose receive side feeds the device layer.
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/rtnetlink.h>

#include "ktest_net.h"

namespace zelvo::ktest {

struct test_nic {
  skb_queue sent;  // what the device transmitted, oldest first
  bool stalled;       // refuse packets as a full ring would
  int timeouts;       // calls of the transmit watchdog
  int opens;
  int stops;
};

inline test_nic* nic_of(net_device* dev) { return static_cast<test_nic*>(netdev_priv(dev)); }

inline int test_nic_xmit(sk_buff* skb, net_device* dev) {
  test_nic* nic = nic_of(dev);
  if (nic->stalled) {
    netif_stop_queue(dev);
    return NETDEV_TX_BUSY;
  }
  dev->stats.tx_packets++;
  dev->stats.tx_bytes += skb->len;
  skb_queue_tail(&nic->sent, skb);
  return NETDEV_TX_OK;
}

inline int test_nic_open(net_device* dev) {
  nic_of(dev)->opens++;
  netif_start_queue(dev);
  return 0;
}

inline int test_nic_stop(net_device* dev) {
  nic_of(dev)->stops++;
  netif_stop_queue(dev);
  return 0;
}

inline void test_nic_timeout(net_device* dev) {
  nic_of(dev)->timeouts++;
  nic_of(dev)->stalled = false;
  netif_wake_queue(dev);
}

inline const net_device_ops test_nic_ops = {
    .ndo_open = test_nic_open,
    .ndo_stop = test_nic_stop,
    .ndo_start_xmit = test_nic_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
    .ndo_tx_timeout = test_nic_timeout,
};

// A registered test device with a fixed address (00:5a:00:00:00:n) and
// txqs transmit queues, or null.
inline net_device* add_test_nic(u8 n = 1, u32 txqs = 1) {
  net_up();
  net_device* dev = alloc_etherdev_mqs(sizeof(test_nic), txqs, 1);
  if (!dev) return nullptr;
  dev->netdev_ops = &test_nic_ops;
  dev->watchdog_timeo = 100;
  const u8 addr[ETH_ALEN] = {0x00, 0x5a, 0, 0, 0, n};
  memcpy(dev->dev_addr, addr, ETH_ALEN);
  skb_queue_head_init(&nic_of(dev)->sent);
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

inline void remove_test_nic(net_device* dev) {
  skb_queue_purge(&nic_of(dev)->sent);
  unregister_netdev(dev);
  free_netdev(dev);
}

// A test device opened with the given transmit queue length, or null.
inline net_device* open_test_nic(u8 n, u32 tx_queue_len, u32 txqs = 1) {
  net_device* dev = add_test_nic(n, txqs);
  if (!dev) return nullptr;
  dev->tx_queue_len = tx_queue_len;
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    remove_test_nic(dev);
    return nullptr;
  }
  return dev;
}

}  // namespace zelvo::ktest
