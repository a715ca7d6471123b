// The devices of a dying namespace: the batch exit unregisters them last
// first, a netlink-made one through its kind's delete operation, all in
// one batch; the single exit leaves those that die with the namespace.
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

int dellinks;
void counting_dellink(net_device* dev, list_head* head) {
  ++dellinks;
  unregister_netdevice_queue(dev, head);
}

rtnl_link_kind made_by_netlink = {
    .kind = "ktestns",
    .dellink = counting_dellink,
};

net_device* unregistered[4];
int n_unregistered;
int record_unregister(notifier_block*, u32 event, void* ptr) {
  if (event == NETDEV_UNREGISTER && n_unregistered < 4) unregistered[n_unregistered++] = static_cast<net_device*>(ptr);
  return NOTIFY_DONE;
}
notifier_block unregister_watch = {.notifier_call = record_unregister};

// A namespace record holding only the given devices, as a dying
// namespace would: their list links moved over from the initial one.
struct dying_namespace {
  net n = {};
  list_head exit_list = {&exit_list, &exit_list};
  explicit dying_namespace(net_device* const* devs, int count) {
    INIT_LIST_HEAD(&n.dev_base_head);
    rtnl_lock();
    write_lock_bh(&dev_base_lock);
    for (int i = 0; i < count; ++i) list_move_tail(&devs[i]->dev_list, &n.dev_base_head);
    write_unlock_bh(&dev_base_lock);
    rtnl_unlock();
    list_add(&n.exit_list, &exit_list);
  }
};

KTEST(dev_netns, dying_namespace_loses_its_devices_in_one_batch) {
  // Up, so that closing keeps them in the batch's order.
  net_device* devs[3] = {ktest::open_test_nic(71, 100), ktest::open_test_nic(72, 100), ktest::open_test_nic(73, 100)};
  for (net_device* dev : devs) KASSERT(dev != nullptr);
  devs[1]->features |= NETIF_F_NETNS_LOCAL;
  devs[2]->rtnl_link_ops = &made_by_netlink;
  dying_namespace ns(devs, 3);

  // Moving out: the plain device goes to the initial namespace (where, with
  // one namespace, it already is); the other two stay.
  default_device_ops.exit(&ns.n);
  for (net_device* dev : devs) KEXPECT_EQ(dev->reg_state, NETREG_REGISTERED);

  dellinks = 0;
  n_unregistered = 0;
  register_netdevice_notifier(&unregister_watch);
  default_device_ops.exit_batch(&ns.exit_list);
  int seen = n_unregistered;
  // Leaving the chain replays the event for the devices that remain.
  unregister_netdevice_notifier(&unregister_watch);
  KEXPECT_EQ(dellinks, 1);
  KEXPECT(list_empty(&ns.n.dev_base_head));
  KASSERT_EQ(seen, 3);
  for (int i = 0; i < 3; ++i) KEXPECT_EQ(unregistered[i]->ifindex, devs[2 - i]->ifindex);
  for (net_device* dev : devs) {
    KEXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
    KEXPECT(__dev_get_by_index(&init_net, dev->ifindex) == nullptr);
    skb_queue_purge(&ktest::nic_of(dev)->sent);
    free_netdev(dev);
  }
}

KTEST(dev_netns, namespace_device_records_start_empty_and_the_initial_ones_stay) {
  ktest::net_up();
  // A new namespace's list and hashes start empty whatever the memory held;
  // the hashes are its own, and leaving frees them.
  static net other;
  memset(&other, 0x5A, sizeof other);
  KEXPECT_EQ(netdev_init(&other), 0);
  KEXPECT(list_empty(&other.dev_base_head));
  KASSERT(other.dev_name_head && other.dev_index_head);
  KEXPECT(other.dev_name_head != init_net.dev_name_head && other.dev_index_head != init_net.dev_index_head);
  bool all_empty = true;
  for (u32 i = 0; i < NETDEV_HASHENTRIES; ++i)
    all_empty = all_empty && hlist_empty(&other.dev_name_head[i]) && hlist_empty(&other.dev_index_head[i]);
  KEXPECT(all_empty);
  rcu_read_lock();
  KEXPECT(dev_get_by_name_rcu(&other, "lo") == nullptr);
  KEXPECT(dev_get_by_index_rcu(&other, 1) == nullptr);
  rcu_read_unlock();
  netdev_exit(&other);
  KEXPECT(other.dev_name_head == nullptr && other.dev_index_head == nullptr);
  // Before the device layer starts in a namespace, lookups find nothing.
  rcu_read_lock();
  KEXPECT(dev_get_by_name_rcu(&other, "lo") == nullptr);
  KEXPECT(dev_get_by_index_rcu(&other, 1) == nullptr);
  rcu_read_unlock();

  // The initial namespace's device list, set up with its record, is kept
  // (its fresh hashes are put back at once: the devices are hashed in the
  // ones start-up made).
  rtnl_lock();
  hlist_head* names = init_net.dev_name_head;
  hlist_head* indexes = init_net.dev_index_head;
  KEXPECT_EQ(netdev_init(&init_net), 0);
  KEXPECT(init_net.dev_name_head != names && init_net.dev_index_head != indexes);
  KEXPECT(!list_empty(&init_net.dev_base_head));
  KEXPECT(list_first_entry(&init_net.dev_base_head, net_device, dev_list) == init_net.loopback_dev);
  kfree(init_net.dev_name_head);
  kfree(init_net.dev_index_head);
  init_net.dev_name_head = names;
  init_net.dev_index_head = indexes;
  KEXPECT(__dev_get_by_name(&init_net, "lo") == init_net.loopback_dev);
  KEXPECT(__dev_get_by_index(&init_net, 1) == init_net.loopback_dev);
  rtnl_unlock();
}

}  // namespace
}  // namespace zelvo
