// The loopback device "lo": packets sent to it go straight back to the
// receive path of the same CPU. It is the first device of a namespace and
// has index 1.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/panic.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

// Per-CPU counters; the sequence is odd while an update is under way.
struct pcpu_lstats {
  u64 packets;
  u64 bytes;
  u32 seq;
};

pcpu_lstats* lstats_of(net_device* dev) { return static_cast<pcpu_lstats*>(netdev_priv(dev)); }

int loopback_xmit(sk_buff* skb, net_device* dev) {
  skb_orphan(skb);
  skb->protocol = eth_type_trans(skb, dev);
  u32 len = skb->len;
  if (netif_rx(skb) == NET_RX_SUCCESS) {
    u32 flags = arch_local_irq_save();
    pcpu_lstats* lb = &lstats_of(dev)[smp_processor_id()];
    __atomic_add_fetch(&lb->seq, 1, __ATOMIC_RELEASE);
    lb->bytes += len;
    lb->packets++;
    __atomic_add_fetch(&lb->seq, 1, __ATOMIC_RELEASE);
    arch_local_irq_restore(flags);
  }
  return NETDEV_TX_OK;
}

rtnl_link_stats64* loopback_get_stats64(net_device* dev, rtnl_link_stats64* stats) {
  u64 bytes = 0, packets = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    const pcpu_lstats* lb = &lstats_of(dev)[cpu];
    u64 tbytes, tpackets;
    u32 start;
    do {
      start = __atomic_load_n(&lb->seq, __ATOMIC_ACQUIRE);
      tbytes = lb->bytes;
      tpackets = lb->packets;
    } while ((start & 1) || start != __atomic_load_n(&lb->seq, __ATOMIC_ACQUIRE));
    bytes += tbytes;
    packets += tpackets;
  }
  stats->rx_packets = stats->tx_packets = packets;
  stats->rx_bytes = stats->tx_bytes = bytes;
  return stats;
}

u32 always_on(net_device*) { return 1; }

const ethtool_ops loopback_ethtool_ops = {.get_link = always_on};

int loopback_dev_init(net_device*) { return 0; }

void loopback_dev_free(net_device* dev) {
  dev_net(dev)->loopback_dev = nullptr;
  free_netdev(dev);
}

const net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_get_stats64 = loopback_get_stats64,
};

void loopback_setup(net_device* dev) {
  dev->mtu = 64 * 1024;
  dev->hard_header_len = ETH_HLEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 0;
  dev->type = ARPHRD_LOOPBACK;
  dev->flags = IFF_LOOPBACK;
  dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
  dev->hw_features = NETIF_F_ALL_TSO | NETIF_F_UFO;
  dev->features = 0xA01B3469ull;
  dev->ethtool_ops = &loopback_ethtool_ops;
  dev->header_ops = &eth_header_ops;
  dev->netdev_ops = &loopback_ops;
  dev->destructor = loopback_dev_free;
}

int loopback_net_init(net* n) {
  if (n->loopback_dev) return 0;
  int err = -ENOMEM;
  net_device* dev = alloc_netdev(sizeof(pcpu_lstats) * NR_CPUS, "lo", loopback_setup);
  if (dev) {
    dev->nd_net = n;
    err = register_netdev(dev);
    if (!err) {
      BUG_ON(dev->ifindex != 1);
      n->loopback_dev = dev;
      return 0;
    }
    free_netdev(dev);
  }
  panic("loopback: Failed to register netdevice: %d\n", err);
}

pernet_operations loopback_net_ops = {.init = loopback_net_init};

}  // namespace

// Registers "lo" in every namespace; the device layer must be up first.
// At boot right after it, before any driver's device: lo is index 1, and
// routes to the box's own addresses lead through it (without it a packet
// for the box has a route without a device).
int loopback_init() { return register_pernet_device(&loopback_net_ops); }
subsys_initcall_sync(loopback_init);

}  // namespace zelvo
