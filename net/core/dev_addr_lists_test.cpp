// Address lists: a stacked device's lists synced onto a lower device and
// taken back, global users counted once, a device's entries dropped when
// it is unregistered, and the device's own addresses.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/netdevice.h>

#include <zelvo/notifier.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

const u8 group1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const u8 group2[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
const u8 secondary[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

KTEST(net_addr_lists, sync_passes_entries_down_and_takes_them_back) {
  net_device* upper = ktest::add_test_nic(61);
  net_device* lower = ktest::add_test_nic(62);
  KASSERT(upper && lower);
  KEXPECT_EQ(dev_mc_add(upper, group1), 0);
  KEXPECT_EQ(dev_mc_add(upper, group1), 0);
  KEXPECT_EQ(dev_uc_add(upper, secondary), 0);
  KEXPECT_EQ(dev_mc_sync(lower, upper), 0);
  KEXPECT_EQ(dev_uc_sync(lower, upper), 0);
  KEXPECT_EQ(dev_mc_count_of(lower, group1), 1);
  KEXPECT_EQ(dev_mc_count_of(upper, group1), 3);  // two users and the sync
  KEXPECT_EQ(dev_uc_count_of(lower, secondary), 1);
  // A second sync passes nothing down twice.
  KEXPECT_EQ(dev_mc_sync(lower, upper), 0);
  KEXPECT_EQ(dev_mc_count_of(lower, group1), 1);

  // Once only the sync holds an entry, the next sync takes it back from both.
  KEXPECT_EQ(dev_mc_del(upper, group1), 0);
  KEXPECT_EQ(dev_mc_del(upper, group1), 0);
  KEXPECT_EQ(dev_mc_add(upper, group2), 0);
  KEXPECT_EQ(dev_mc_sync(lower, upper), 0);
  KEXPECT_EQ(dev_mc_count_of(lower, group1), 0);
  KEXPECT_EQ(dev_mc_count_of(upper, group1), 0);
  KEXPECT_EQ(dev_mc_count_of(lower, group2), 1);

  // Unsync takes back what was passed down; the upper users keep theirs.
  dev_mc_unsync(lower, upper);
  dev_uc_unsync(lower, upper);
  KEXPECT_EQ(dev_mc_count_of(lower, group2), 0);
  KEXPECT_EQ(dev_mc_count_of(upper, group2), 1);
  KEXPECT_EQ(dev_uc_count_of(lower, secondary), 0);
  KEXPECT_EQ(dev_uc_count_of(upper, secondary), 1);

  // A lower device that already had the address keeps its own user.
  KEXPECT_EQ(dev_mc_add(lower, group2), 0);
  KEXPECT_EQ(dev_mc_sync(lower, upper), 0);
  KEXPECT_EQ(dev_mc_count_of(lower, group2), 2);
  dev_mc_unsync(lower, upper);
  KEXPECT_EQ(dev_mc_count_of(lower, group2), 1);

  ktest::remove_test_nic(upper);
  ktest::remove_test_nic(lower);
}

KTEST(net_addr_lists, global_user_counts_once_and_entries_go_with_device) {
  net_device* dev = ktest::add_test_nic(63);
  KASSERT(dev != nullptr);
  KEXPECT_EQ(dev_mc_del_global(dev, group1), -ENOENT);
  KEXPECT_EQ(dev_mc_add_global(dev, group1), 0);
  KEXPECT_EQ(dev_mc_add_global(dev, group1), 0);
  KEXPECT_EQ(dev_mc_add(dev, group1), 0);
  KEXPECT_EQ(dev_mc_count_of(dev, group1), 2);
  KEXPECT_EQ(dev_mc_del_global(dev, group1), 0);
  KEXPECT_EQ(dev_mc_del_global(dev, group1), -ENOENT);
  KEXPECT_EQ(dev_mc_count_of(dev, group1), 1);
  KEXPECT_EQ(dev_uc_add(dev, secondary), 0);
  unregister_netdev(dev);
  KEXPECT_EQ(dev_mc_count_of(dev, group1), 0);
  KEXPECT_EQ(dev_uc_count_of(dev, secondary), 0);
  skb_queue_purge(&ktest::nic_of(dev)->sent);
  free_netdev(dev);
}

// An exclusive add refuses an address that is listed already, and its
// entry is held by the global user alone.
KTEST(net_addr_lists, exclusive_add_wants_a_new_address) {
  net_device* dev = ktest::add_test_nic(64);
  KASSERT(dev != nullptr);
  KEXPECT_EQ(dev_uc_add_excl(dev, secondary), 0);
  KEXPECT_EQ(dev_uc_add_excl(dev, secondary), -EEXIST);
  KEXPECT_EQ(dev_uc_count_of(dev, secondary), 1);
  KEXPECT_EQ(dev_mc_add(dev, group1), 0);
  KEXPECT_EQ(dev_mc_add_excl(dev, group1), -EEXIST);
  KEXPECT_EQ(dev_mc_add_excl(dev, group2), 0);
  // The exclusive user is the global one: a global delete drops it.
  KEXPECT_EQ(dev_mc_del_global(dev, group2), 0);
  KEXPECT_EQ(dev_mc_count_of(dev, group2), 0);
  KEXPECT_EQ(dev_mc_del_global(dev, group1), -ENOENT);
  ktest::remove_test_nic(dev);
}

struct addr_events {
  notifier_block nb;
  net_device* dev;
  int changes;
};

int count_addr_change(notifier_block* nb, u32 event, void* ptr) {
  auto* w = container_of(nb, addr_events, nb);
  if (event == NETDEV_CHANGEADDR && ptr == w->dev) w->changes++;
  return NOTIFY_DONE;
}

// The current address heads the own-address list and follows changes of
// dev_addr; it cannot be deleted while it has one user, whatever the type
// named; secondary addresses come and go with NETDEV_CHANGEADDR.
KTEST(net_addr_lists, own_addresses_keep_the_current_one) {
  net_device* dev = ktest::add_test_nic(65);
  net_device* other = ktest::add_test_nic(66);
  KASSERT(dev && other);
  addr_events w = {{count_addr_change, nullptr, 0}, dev, 0};
  KEXPECT_EQ(register_netdevice_notifier(&w.nb), 0);
  const u8 current[6] = {0x00, 0x5a, 0, 0, 0, 65};
  const u8 extra[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  rtnl_lock();
  KEXPECT_EQ(dev->dev_addrs.count, 1);
  netdev_hw_addr* first = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
  KEXPECT(dev->dev_addr == first->addr);
  KEXPECT_EQ(memcmp(first->addr, current, 6), 0);
  const struct {
    u8 type;
    int err;
  } alone[] = {{NETDEV_HW_ADDR_T_LAN, -ENOENT}, {0, -ENOENT}, {NETDEV_HW_ADDR_T_UNICAST, -ENOENT}};
  for (const auto& row : alone) KEXPECT_EQ(dev_addr_del(dev, current, row.type), row.err);
  // A second user of the current address may let go of it again.
  KEXPECT_EQ(dev_addr_add(dev, current, NETDEV_HW_ADDR_T_LAN), 0);
  KEXPECT_EQ(dev->dev_addrs.count, 1);
  KEXPECT_EQ(dev_addr_del(dev, current, NETDEV_HW_ADDR_T_LAN), 0);
  KEXPECT_EQ(dev_addr_del(dev, current, NETDEV_HW_ADDR_T_LAN), -ENOENT);
  KEXPECT_EQ(dev_addr_add(dev, extra, NETDEV_HW_ADDR_T_UNICAST), 0);
  KEXPECT_EQ(dev->dev_addrs.count, 2);
  KEXPECT_EQ(dev_addr_del(dev, extra, 0), 0);  // type 0 matches any type
  KEXPECT_EQ(dev->dev_addrs.count, 1);
  KEXPECT_EQ(dev_addr_del(dev, extra, 0), -ENOENT);
  KEXPECT_EQ(w.changes, 4);
  // Another device's own addresses added as a block and taken back.
  KEXPECT_EQ(dev_addr_add_multiple(dev, other, NETDEV_HW_ADDR_T_UNICAST), 0);
  KEXPECT_EQ(dev->dev_addrs.count, 2);
  KEXPECT_EQ(dev_addr_del_multiple(dev, other, NETDEV_HW_ADDR_T_UNICAST), 0);
  KEXPECT_EQ(dev->dev_addrs.count, 1);
  KEXPECT_EQ(w.changes, 6);
  rtnl_unlock();
  // A new address set through the driver is what the list heads.
  rtnl_lock();
  KEXPECT_EQ(dev_set_mac_address(dev, extra, ARPHRD_ETHER), 0);
  rtnl_unlock();
  KEXPECT_EQ(memcmp(list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list)->addr, extra, 6), 0);
  KEXPECT_EQ(unregister_netdevice_notifier(&w.nb), 0);
  ktest::remove_test_nic(dev);
  ktest::remove_test_nic(other);
}

}  // namespace
}  // namespace zelvo
