// Address lists: a stacked device's lists synced onto a lower device and
// taken back, global users counted once, and a device's entries dropped
// when it is unregistered.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/netdevice.h>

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

}  // namespace
}  // namespace zelvo
