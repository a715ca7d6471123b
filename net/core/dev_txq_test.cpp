// Transmit queue choice (socket, XPS, hash), the queue counts in use, and
// packets forwarded in from a paired device.
#include <zelvo/ktest.h>
#include <zelvo/net/dst.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sock.h>

#include "../../drivers/base/ktest_sysfs_view.h"
#include "ktest_rps.h"

namespace zelvo {
namespace {

// A registered test device with four transmit and four receive queues.
net_device* add_multiqueue_nic() {
  ktest::net_up();
  net_device* dev = alloc_etherdev_mqs(sizeof(ktest::test_nic), 4, 4);
  if (!dev) return nullptr;
  dev->netdev_ops = &ktest::test_nic_ops;
  skb_queue_head_init(&ktest::nic_of(dev)->sent);
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}

cpumask mask_of(u32 bits) {
  cpumask m = {};
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (bits & (1u << cpu)) cpumask_set_cpu(cpu, &m);
  return m;
}

int set_xps(net_device* dev, u32 cpus, u16 index) {
  cpumask m = mask_of(cpus);
  return netif_set_xps_queue(dev, &m, index);
}

const xps_map* this_cpu_map(const net_device* dev) {
  return dev->xps_maps ? dev->xps_maps->cpu_map[smp_processor_id()] : nullptr;
}

KTEST(net_txq, the_socket_queue_then_xps_then_the_hash) {
  net_device* dev = add_multiqueue_nic();
  KASSERT(dev);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb);
  auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
  KASSERT(sk);
  dst_entry route = {};
  sk->sk_dst_cache = &route;
  skb->_skb_refdst = reinterpret_cast<unsigned long>(&route) | 1;  // not counted

  // A received packet's queue wraps into the transmit queues.
  skb->queue_mapping = 7;  // receive queue 6
  KEXPECT_EQ(__skb_tx_hash(dev, skb, 4), 2);
  skb->queue_mapping = 0;
  KEXPECT(__skb_tx_hash(dev, skb, 4) < 4);

  // The CPU's only XPS queue; then one of its two, the same for the same flow.
  KEXPECT_EQ(set_xps(dev, 1u << smp_processor_id(), 2), 0);
  KEXPECT_EQ(__netdev_pick_tx(dev, skb), 2);
  KEXPECT_EQ(set_xps(dev, 1u << smp_processor_id(), 3), 0);
  skb->rxhash = 0x1234;
  u16 first = __netdev_pick_tx(dev, skb);
  KEXPECT(first == 2 || first == 3);
  KEXPECT_EQ(__netdev_pick_tx(dev, skb), first);

  // A socket's queue holds while its packets must stay in order; a packet
  // that may be reordered takes the XPS choice and the socket, whose route
  // it uses, remembers that.
  skb->sk = sk;
  sk->sk_tx_queue_mapping = 1;
  KEXPECT_EQ(__netdev_pick_tx(dev, skb), 1);
  skb->ooo_okay = 1;
  u16 chosen = __netdev_pick_tx(dev, skb);
  KEXPECT(chosen == 2 || chosen == 3);
  KEXPECT_EQ(sk->sk_tx_queue_mapping, chosen);
  sk->sk_tx_queue_mapping = 9;  // beyond the queues in use: not taken
  skb->ooo_okay = 0;
  KEXPECT(__netdev_pick_tx(dev, skb) != 9);

  // One queue in use: always queue 0, whatever the socket remembers.
  rtnl_lock();
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
  rtnl_unlock();
  sk->sk_tx_queue_mapping = 3;
  KEXPECT(netdev_pick_tx(dev, skb) == netdev_get_tx_queue(dev, 0));
  KEXPECT_EQ(skb->queue_mapping, 0);

  skb->sk = nullptr;
  kfree(sk);
  kfree_skb(skb);
  ktest::remove_test_nic(dev);
}

KTEST(net_txq, xps_maps_follow_the_masks_and_the_queue_count) {
  net_device* dev = add_multiqueue_nic();
  KASSERT(dev);
  u32 here = 1u << smp_processor_id();
  KEXPECT_EQ(set_xps(dev, here, 1), 0);
  KEXPECT_EQ(set_xps(dev, here, 1), 0);  // already there: no second entry
  KEXPECT_EQ(set_xps(dev, here, 3), 0);
  const xps_map* map = this_cpu_map(dev);
  KASSERT(map);
  KEXPECT_EQ(map->len, 2u);
  KEXPECT_EQ(map->alloc_len, 8u);
  // A mask without this CPU takes queue 1 away from it, in place: the last
  // entry moves into its slot.
  KEXPECT_EQ(set_xps(dev, here, 2), 0);
  const xps_map* three = this_cpu_map(dev);
  KEXPECT_EQ(set_xps(dev, 0, 1), 0);
  map = this_cpu_map(dev);
  KASSERT(map);
  KEXPECT(map == three);
  KEXPECT_EQ(map->len, 2u);
  KEXPECT_EQ(map->queues[0], 2);
  KEXPECT_EQ(map->queues[1], 3);
  KEXPECT_EQ(set_xps(dev, 0, 2), 0);
  map = this_cpu_map(dev);
  KASSERT(map);
  KEXPECT_EQ(map->len, 1u);
  KEXPECT_EQ(map->queues[0], 3);
  // Fewer queues in use: queue 3 leaves the maps, and with no map left the
  // device has none.
  rtnl_lock();
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 0), -EINVAL);
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 5), -EINVAL);
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 3), 0);
  rtnl_unlock();
  KEXPECT_EQ(dev->real_num_tx_queues, 3u);
  KEXPECT(dev->xps_maps == nullptr);
  // An XPS queue beyond those in use is not chosen.
  KEXPECT_EQ(set_xps(dev, here, 3), 0);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb);
  KEXPECT(__netdev_pick_tx(dev, skb) < 3);
  kfree_skb(skb);
  ktest::remove_test_nic(dev);  // frees the maps left
}

KTEST(net_txq, receive_queue_count_updates_the_sysfs_directories) {
  net_device* dev = add_multiqueue_nic();
  KASSERT(dev);
  ktest::sysfs_view sys;
  char rx3[64], rx1[64];
  snprintf(rx3, sizeof rx3, "/class/net/%s/queues/rx-3", dev->name);
  snprintf(rx1, sizeof rx1, "/class/net/%s/queues/rx-1", dev->name);
  KEXPECT(sys.exists(rx3));
  rtnl_lock();
  KEXPECT_EQ(netif_set_real_num_rx_queues(dev, 0), -EINVAL);
  KEXPECT_EQ(netif_set_real_num_rx_queues(dev, 5), -EINVAL);
  KEXPECT_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
  rtnl_unlock();
  KEXPECT(!sys.exists(rx3));
  KEXPECT(!sys.exists(rx1));
  rtnl_lock();
  KEXPECT_EQ(netif_set_real_num_rx_queues(dev, 4), 0);
  rtnl_unlock();
  KEXPECT(sys.exists(rx3));
  KEXPECT_EQ(netif_get_num_default_rss_queues(), cpumask_weight(cpu_online_mask));
  ktest::remove_test_nic(dev);
}

// A frame of the steering tests' protocol, len bytes from its MAC header.
sk_buff* raw_frame(u32 len) {
  sk_buff* skb = alloc_skb(len, GFP_KERNEL);
  u8* p = skb_put(skb, len);
  memset(p, 0, len);
  p[12] = ktest::PROTO >> 8;
  p[13] = ktest::PROTO & 0xff;
  return skb;
}

KTEST(net_txq, forwarded_packets_arrive_as_new_or_are_dropped) {
  ktest::rps_fixture f;
  KASSERT(f.dev);
  u32 longest = f.dev->mtu + f.dev->hard_header_len + VLAN_HLEN;
  const struct {
    const char* name;
    bool up;
    u32 len;
    int result;
  } cases[] = {
      {"device down", false, 60, NET_RX_DROP},
      {"longest frame", true, longest, NET_RX_SUCCESS},
      {"a byte too long", true, longest + 1, NET_RX_DROP},
  };
  for (const auto& c : cases) {
    rtnl_lock();
    if (c.up) dev_open(f.dev);
    else dev_close(f.dev);
    rtnl_unlock();
    ktest::reset();
    int dropped = atomic_read(&f.dev->rx_dropped);
    sk_buff* skb = raw_frame(c.len);
    skb->mark = 7;
    skb->skb_iif = 3;
    skb->pkt_type = PACKET_OUTGOING;
    KEXPECT_EQ(dev_forward_skb(f.dev, skb), c.result);
    ktest::wait_received(1);
    KEXPECT_EQ(ktest::received, c.result == NET_RX_SUCCESS ? 1 : 0);
    KEXPECT_EQ(atomic_read(&f.dev->rx_dropped) - dropped, c.result == NET_RX_DROP ? 1 : 0);
  }
  rtnl_lock();
  dev_close(f.dev);
  rtnl_unlock();
}

}  // namespace
}  // namespace zelvo
