// The receive filter as a driver sees it, switching large receive offload
// off, the features of an aggregating device, and dummy devices.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

#include "../ktest_net.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

const u8 group1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};
const u8 secondary[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

int rx_mode_calls;
int rx_mode_groups;

// Reads the multicast list the way real drivers do: through the accessor
// that takes the address-list lock.
void reading_set_rx_mode(net_device* dev) {
  u8 addrs[4][6];
  rx_mode_groups = netdev_mc_addrs(dev, &addrs[0][0], 4);
  rx_mode_calls++;
}

// A driver that cannot turn LRO off whatever is wanted.
u64 sticky_lro(net_device*, u64 features) { return features | NETIF_F_LRO; }

net_device_ops with_rx_mode() {
  net_device_ops ops = ktest::test_nic_ops;
  ops.ndo_set_rx_mode = reading_set_rx_mode;
  return ops;
}
const net_device_ops rx_mode_ops = with_rx_mode();

net_device_ops with_sticky_lro() {
  net_device_ops ops = ktest::test_nic_ops;
  ops.ndo_fix_features = sticky_lro;
  return ops;
}
const net_device_ops sticky_lro_ops = with_sticky_lro();

KTEST(net_rx_mode, driver_hook_reads_lists_without_deadlock_and_unicast_goes_promiscuous) {
  net_device* dev = ktest::open_test_nic(71, 16);
  KASSERT(dev != nullptr);
  dev->netdev_ops = &rx_mode_ops;
  rx_mode_calls = 0;
  // Groups joined already (all-hosts, once IPv4 is up).
  u8 addrs[4][6];
  int joined = netdev_mc_addrs(dev, &addrs[0][0], 4);
  // The hook takes the address-list lock itself: an add that called it
  // with the lock held would never return.
  KEXPECT_EQ(dev_mc_add(dev, group1), 0);
  KEXPECT_EQ(rx_mode_calls, 1);
  KEXPECT_EQ(rx_mode_groups, joined + 1);
  // Without unicast filtering a secondary unicast address needs
  // promiscuity, held once and given back when the list empties.
  rtnl_lock();
  KEXPECT_EQ(dev_uc_add(dev, secondary), 0);
  KEXPECT_EQ(dev->promiscuity, 1u);
  KEXPECT(dev->flags & IFF_PROMISC);
  __dev_set_rx_mode(dev);
  KEXPECT_EQ(dev->promiscuity, 1u);
  KEXPECT_EQ(dev_uc_del(dev, secondary), 0);
  KEXPECT_EQ(dev->promiscuity, 0u);
  KEXPECT(!(dev->flags & IFF_PROMISC));
  // A driver that filters unicast itself takes no promiscuity.
  dev->priv_flags |= IFF_UNICAST_FLT;
  KEXPECT_EQ(dev_uc_add(dev, secondary), 0);
  KEXPECT_EQ(dev->promiscuity, 0u);
  KEXPECT_EQ(dev_uc_del(dev, secondary), 0);
  rtnl_unlock();
  KEXPECT_EQ(dev_mc_del(dev, group1), 0);
  dev->netdev_ops = &ktest::test_nic_ops;
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  ktest::remove_test_nic(dev);
}

KTEST(net_rx_mode, dev_mcast_lists_each_group_with_its_users) {
  net_device* dev = ktest::add_test_nic(74);
  KASSERT(dev != nullptr);
  // Read into kernel memory, as the file's read copies to a kernel buffer.
  constexpr size_t text_size = 4096;
  char* text = static_cast<char*>(kzalloc(text_size, GFP_KERNEL));
  KASSERT(text != nullptr);
  char line[96];
  snprintf(line, sizeof line, "%-4d %-15s ", dev->ifindex, dev->name);
  KEXPECT(ktest::proc_net_text("dev_mcast", text, text_size) >= 0);
  KEXPECT(strstr(text, line) == nullptr);
  // Two users, one of them global, of one group.
  KEXPECT_EQ(dev_mc_add(dev, group1), 0);
  KEXPECT_EQ(dev_mc_add_global(dev, group1), 0);
  KEXPECT(ktest::proc_net_text("dev_mcast", text, text_size) > 0);
  snprintf(line, sizeof line, "%-4d %-15s %-5d %-5d 01005e000007\n", dev->ifindex, dev->name, 2, 1);
  KEXPECT(strstr(text, line) != nullptr);
  KEXPECT_EQ(dev_mc_del_global(dev, group1), 0);
  KEXPECT_EQ(dev_mc_del(dev, group1), 0);
  KEXPECT(ktest::proc_net_text("dev_mcast", text, text_size) >= 0);
  snprintf(line, sizeof line, "%-4d %-15s ", dev->ifindex, dev->name);
  KEXPECT(strstr(text, line) == nullptr);
  kfree(text);
  ktest::remove_test_nic(dev);
}

KTEST(net_rx_mode, disable_lro_clears_it_or_warns_when_the_driver_keeps_it) {
  net_device* dev = ktest::add_test_nic(72);
  KASSERT(dev != nullptr);
  rtnl_lock();
  dev->hw_features |= NETIF_F_LRO;
  dev->wanted_features |= NETIF_F_LRO;
  dev->features |= NETIF_F_LRO;
  dev_disable_lro(dev);
  KEXPECT(!(dev->features & NETIF_F_LRO));
  KEXPECT(!(dev->wanted_features & NETIF_F_LRO));
  dev->netdev_ops = &sticky_lro_ops;
  u64 mark = ktest::log_mark();
  dev_disable_lro(dev);
  KEXPECT(dev->features & NETIF_F_LRO);
  KEXPECT(strstr(ktest::log_since(mark), "failed to disable LRO!") != nullptr);
  dev->netdev_ops = &ktest::test_nic_ops;
  rtnl_unlock();
  ktest::remove_test_nic(dev);
}

KTEST(net_rx_mode, aggregate_features_take_one_for_all_and_keep_all_for_all) {
  struct {
    u64 all, one, mask, want;
  } cases[] = {
      // One lower device brings scatter-gather and TSO when the mask allows.
      {0, NETIF_F_SG | NETIF_F_TSO, NETIF_F_SG | NETIF_F_TSO, NETIF_F_SG | NETIF_F_TSO},
      {0, NETIF_F_SG | NETIF_F_TSO, NETIF_F_SG, NETIF_F_SG},
      // A generic checksum in the mask admits every checksum kind, and a
      // generic checksum in the result drops the specific ones.
      {NETIF_F_IP_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
      {0, NETIF_F_IPV6_CSUM, NETIF_F_HW_CSUM, NETIF_F_IPV6_CSUM},
      // vlan-challenged always spreads.
      {0, NETIF_F_VLAN_CHALLENGED, 0, NETIF_F_VLAN_CHALLENGED},
      // FCoE segmentation and no-cache copy stay only while every lower
      // device has them; other features of all are kept.
      {NETIF_F_FSO | NETIF_F_NOCACHE_COPY | NETIF_F_GRO, 0, 0, NETIF_F_GRO},
      {NETIF_F_FSO | NETIF_F_NOCACHE_COPY, NETIF_F_FSO, 0, NETIF_F_FSO},
      // Features outside the one-for-all set do not spread.
      {0, NETIF_F_LRO | NETIF_F_GRO, ~0ull, 0},
  };
  for (auto& c : cases) KEXPECT_EQ(netdev_increment_features(c.all, c.one, c.mask), c.want);
}

KTEST(net_rx_mode, dummy_device_is_present_running_and_unregistered) {
  static net_device dummy;
  memset(&dummy, 0xA5, sizeof dummy);
  KEXPECT_EQ(init_dummy_netdev(&dummy), 0);
  KEXPECT_EQ(dummy.reg_state, NETREG_DUMMY);
  KEXPECT(netif_device_present(&dummy));
  KEXPECT(netif_running(&dummy));
  KEXPECT(list_empty(&dummy.napi_list));
}

}  // namespace
}  // namespace zelvo
