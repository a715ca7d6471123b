// Device lookups under RCU and by hardware address or type, closing
// devices together, word counters widened for statistics, and the latest
// transmit tick of a device.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

KTEST(net_dev, lookups_by_name_index_address_type_and_flags) {
  net_device* a = ktest::add_test_nic(61);
  net_device* b = ktest::add_test_nic(62);
  KASSERT(a != nullptr && b != nullptr);
  rcu_read_lock();
  KEXPECT(dev_get_by_name_rcu(nullptr, a->name) == a);
  KEXPECT(dev_get_by_index_rcu(nullptr, b->ifindex) == b);
  KEXPECT(dev_get_by_name_rcu(nullptr, "nosuchdev") == nullptr);
  KEXPECT(dev_get_by_index_rcu(nullptr, 0x7fff0000) == nullptr);
  const u8 addr_b[ETH_ALEN] = {0x00, 0x5a, 0, 0, 0, 62};
  const u8 unknown[ETH_ALEN] = {0x00, 0x5a, 0, 0, 0, 99};
  KEXPECT(dev_getbyhwaddr_rcu(nullptr, ARPHRD_ETHER, addr_b) == b);
  KEXPECT(dev_getbyhwaddr_rcu(nullptr, ARPHRD_ETHER, unknown) == nullptr);
  KEXPECT(dev_getbyhwaddr_rcu(nullptr, ARPHRD_LOOPBACK, addr_b) == nullptr);
  rcu_read_unlock();
  // The first device of a type in registration order, with or without a
  // reference.
  net_device* first_ether = nullptr;
  rtnl_lock();
  net_device* d;
  for_each_netdev(&init_net, d) {
    if (d->type == ARPHRD_ETHER) {
      first_ether = d;
      break;
    }
  }
  KEXPECT(__dev_getfirstbyhwtype(nullptr, ARPHRD_ETHER) == first_ether);
  KEXPECT(__dev_getfirstbyhwtype(nullptr, 0xfffe) == nullptr);
  rtnl_unlock();
  int refs = netdev_refcnt_read(first_ether);
  KEXPECT(dev_getfirstbyhwtype(nullptr, ARPHRD_ETHER) == first_ether);
  KEXPECT_EQ(netdev_refcnt_read(first_ether), refs + 1);
  dev_put(first_ether);
  // By flags: a is the only one up among the two.
  rtnl_lock();
  KEXPECT_EQ(dev_open(a), 0);
  rtnl_unlock();
  rcu_read_lock();
  net_device* up = dev_get_by_flags_rcu(nullptr, IFF_UP, IFF_UP);
  KEXPECT(up != nullptr && (up->flags & IFF_UP));
  rcu_read_unlock();
  // A renamed device is found by its new name only.
  rtnl_lock();
  KEXPECT_EQ(dev_change_name(b, "ztrenamed"), 0);
  rtnl_unlock();
  rcu_read_lock();
  KEXPECT(dev_get_by_name_rcu(nullptr, "ztrenamed") == b);
  rcu_read_unlock();
  // Gone once unregistered.
  int index_a = a->ifindex;
  ktest::remove_test_nic(a);
  rcu_read_lock();
  KEXPECT(dev_get_by_index_rcu(nullptr, index_a) == nullptr);
  rcu_read_unlock();
  ktest::remove_test_nic(b);
}

// A name's bucket is the top 8 bits of its string hash times 0x9E370001
// (the values worked out by hand; names count up to 16 bytes). A renamed
// device moves to its new bucket and is found there.
KTEST(net_dev, names_hash_into_their_buckets) {
  struct {
    const char* name;
    u32 bucket;
  } const cases[] = {{"lo", 56}, {"eth0", 176}, {"eth1", 118}, {"ztbucket", 94}, {"0123456789abcde", 4}};
  for (const auto& c : cases) KEXPECT_EQ(name_hash(c.name), c.bucket);
  net_device* dev = ktest::add_test_nic(63);
  KASSERT(dev != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_change_name(dev, "ztbucket"), 0);
  rtnl_unlock();
  bool chained = false;
  rcu_read_lock();
  net_device* d;
  hlist_for_each_entry_rcu(d, &init_net.dev_name_head[94], name_hlist) chained = chained || d == dev;
  KEXPECT(chained);
  KEXPECT(dev_get_by_name_rcu(nullptr, "ztbucket") == dev);
  rcu_read_unlock();
  ktest::remove_test_nic(dev);
}

struct close_recorder {
  notifier_block nb;
  net_device* devs[2];
  u32 events[8];
  int count;
};

int record_close(notifier_block* nb, u32 event, void* ptr) {
  auto* r = container_of(nb, close_recorder, nb);
  auto* dev = static_cast<net_device*>(ptr);
  if ((dev == r->devs[0] || dev == r->devs[1]) && r->count < 8) r->events[r->count++] = event;
  return NOTIFY_DONE;
}

// Closing two devices together: both are told they go down before either
// driver stops, both are announced down; one already down stays on the
// list untouched.
KTEST(net_dev, close_many_closes_together) {
  net_device* a = ktest::add_test_nic(63);
  net_device* b = ktest::add_test_nic(64);
  net_device* c = ktest::add_test_nic(65);
  KASSERT(a != nullptr && b != nullptr && c != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_open(a), 0);
  KEXPECT_EQ(dev_open(b), 0);
  rtnl_unlock();
  close_recorder r = {{record_close, nullptr, 0}, {a, b}, {}, 0};
  KEXPECT_EQ(register_netdevice_notifier(&r.nb), 0);
  r.count = 0;
  rtnl_lock();
  list_head head = {&head, &head};
  list_add_tail(&a->unreg_list, &head);
  list_add_tail(&c->unreg_list, &head);
  list_add_tail(&b->unreg_list, &head);
  KEXPECT_EQ(dev_close_many(&head), 0);
  const u32 want[] = {NETDEV_GOING_DOWN, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_DOWN};
  KEXPECT_EQ(r.count, 4);
  for (int i = 0; i < 4 && i < r.count; ++i) KEXPECT_EQ(r.events[i], want[i]);
  int on_list = 0;
  net_device* d;
  list_for_each_entry(d, &head, unreg_list) on_list++;
  KEXPECT_EQ(on_list, 3);
  net_device* all[] = {a, b, c};
  for (net_device* x : all) list_del(&x->unreg_list);
  rtnl_unlock();
  KEXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
  KEXPECT(!(a->flags & IFF_UP) && !(b->flags & IFF_UP));
  KEXPECT_EQ(ktest::nic_of(a)->stops, 1);
  KEXPECT_EQ(ktest::nic_of(b)->stops, 1);
  KEXPECT_EQ(ktest::nic_of(c)->stops, 0);
  for (net_device* x : all) ktest::remove_test_nic(x);
}

net_device_stats word_stats;
net_device_stats* get_word_stats(net_device*) { return &word_stats; }

// A driver keeping 32-bit counters: every one lands in its own 64-bit
// field, and the core's drops are added.
KTEST(net_dev, word_counters_widened) {
  u32* w = &word_stats.rx_packets;
  for (u32 i = 0; i < 23; ++i) w[i] = 0xFFFFFF00u + i;
  rtnl_link_stats64 wide;
  netdev_stats_to_stats64(&wide, &word_stats);
  const u64* v = &wide.rx_packets;
  for (u32 i = 0; i < 23; ++i) KEXPECT_EQ(v[i], static_cast<u64>(0xFFFFFF00u + i));
  net_device* dev = ktest::add_test_nic(66);
  KASSERT(dev != nullptr);
  net_device_ops ops = ktest::test_nic_ops;
  ops.ndo_get_stats = get_word_stats;
  dev->netdev_ops = &ops;
  atomic_set(&dev->rx_dropped, 5);
  dev_get_stats(dev, &wide);
  KEXPECT_EQ(wide.tx_compressed, 0xFFFFFF00ull + 22);
  KEXPECT_EQ(wide.rx_dropped, 0xFFFFFF00ull + 6 + 5);
  dev->netdev_ops = &ktest::test_nic_ops;
  ktest::remove_test_nic(dev);
}

// The latest non-zero tick among the queues and the device, kept by the
// device; ticks compare modulo 2^32.
KTEST(net_dev, trans_start_latest_tick) {
  net_device* dev = ktest::add_test_nic(67, 3);
  KASSERT(dev != nullptr);
  u32 now = jiffies;
  dev->trans_start = now - 50;
  netdev_get_tx_queue(dev, 0)->trans_start = 0;
  netdev_get_tx_queue(dev, 1)->trans_start = now - 10;
  netdev_get_tx_queue(dev, 2)->trans_start = now - 30;
  KEXPECT_EQ(dev_trans_start(dev), now - 10);
  KEXPECT_EQ(dev->trans_start, now - 10);
  for (u32 i = 0; i < 3; ++i) netdev_get_tx_queue(dev, i)->trans_start = 0;
  KEXPECT_EQ(dev_trans_start(dev), now - 10);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
