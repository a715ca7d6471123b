// Upper-device links and device messages.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

KTEST(net_upper, links_refuse_loops_duplicates_and_a_second_master) {
  net_device* low = ktest::add_test_nic(41);
  net_device* mid = ktest::add_test_nic(42);
  net_device* top = ktest::add_test_nic(43);
  net_device* other = ktest::add_test_nic(44);
  KASSERT(low && mid && top && other);
  int mid_refs = netdev_refcnt_read(mid);
  rtnl_lock();
  KEXPECT_EQ(netdev_upper_dev_link(low, mid), 0);
  KEXPECT_EQ(netdev_master_upper_dev_link(mid, top), 0);
  KEXPECT_EQ(netdev_refcnt_read(mid), mid_refs + 1);  // the link holds mid
  const struct {
    const char* name;
    net_device* dev;
    net_device* upper;
    bool master;
    int result;
  } refused[] = {
      {"itself", low, low, false, -EBUSY},
      {"below its own upper", mid, low, false, -EBUSY},
      {"below an upper two levels up", top, low, false, -EBUSY},
      {"linked already", low, mid, false, -EEXIST},
      {"a second master", mid, other, true, -EBUSY},
  };
  for (const auto& r : refused) {
    int rc = r.master ? netdev_master_upper_dev_link(r.dev, r.upper) : netdev_upper_dev_link(r.dev, r.upper);
    KEXPECT_EQ(rc, r.result);
  }
  // A plain upper goes after the master; the master is found first.
  KEXPECT_EQ(netdev_upper_dev_link(mid, other), 0);
  KEXPECT(netdev_master_upper_dev_get(mid) == top);
  KEXPECT(mid->master == top);
  KEXPECT(netdev_master_upper_dev_get(low) == nullptr);
  KEXPECT(netdev_has_upper_dev(mid, other));
  KEXPECT(!netdev_has_upper_dev(top, mid));
  KEXPECT(!netdev_has_any_upper_dev(top));
  rcu_read_lock();
  KEXPECT(netdev_master_upper_dev_get_rcu(mid) == top);
  rcu_read_unlock();

  netdev_upper_dev_unlink(mid, top);
  KEXPECT(mid->master == nullptr);
  KEXPECT(netdev_master_upper_dev_get(mid) == nullptr);
  KEXPECT(netdev_has_upper_dev(mid, other));
  netdev_upper_dev_unlink(mid, other);
  netdev_upper_dev_unlink(low, mid);
  KEXPECT_EQ(netdev_refcnt_read(mid), mid_refs);
  KEXPECT(!netdev_has_any_upper_dev(low));
  // With the links gone the reverse stacking is allowed.
  KEXPECT_EQ(netdev_upper_dev_link(mid, low), 0);
  netdev_upper_dev_unlink(mid, low);
  rtnl_unlock();
  net_device* all[] = {low, mid, top, other};
  for (net_device* dev : all) ktest::remove_test_nic(dev);
}

KTEST(net_upper, messages_name_the_device_or_say_why_they_cannot) {
  net_device* dev = ktest::add_test_nic(45);
  KASSERT(dev);
  char expect[64];
  snprintf(expect, sizeof expect, "%s: carrier %d\n", dev->name, 1);
  u64 mark = ktest::log_mark();
  netdev_info(dev, "carrier %d\n", 1);
  netdev_printk(KERN_WARNING, nullptr, "lost\n");
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, expect));
  KEXPECT(strstr(log, "(NULL net_device): lost\n"));
  KEXPECT_STREQ(netdev_drivername(dev), "");
  ktest::remove_test_nic(dev);
  // Allocated but never registered.
  net_device* loose = alloc_etherdev(0);
  KASSERT(loose);
  mark = ktest::log_mark();
  netdev_err(loose, "odd\n");
  KEXPECT(strstr(ktest::log_since(mark), "(unregistered net_device): odd\n"));
  free_netdev(loose);
}

// A stacked device follows the dormancy and carrier of the device below;
// default ethtool ops are set only where the driver brought none.
KTEST(net_upper, stacked_devices_follow_their_lower_link) {
  net_device* lower = ktest::add_test_nic(46);
  net_device* upper = ktest::add_test_nic(47);
  KASSERT(lower && upper);
  const struct {
    u8 lower_oper;
    bool lower_carrier;
    bool dormant, carrier;
  } cases[] = {
      {IF_OPER_DORMANT, true, true, true},
      {IF_OPER_UP, false, false, false},
      {IF_OPER_DORMANT, false, true, false},
      {IF_OPER_UP, true, false, true},
  };
  for (const auto& c : cases) {
    lower->operstate = c.lower_oper;
    if (c.lower_carrier) netif_carrier_on(lower);
    else netif_carrier_off(lower);
    netif_stacked_transfer_operstate(lower, upper);
    KEXPECT_EQ(netif_dormant(upper), c.dormant);
    KEXPECT_EQ(netif_carrier_ok(upper), c.carrier);
  }
  // Allocation gave both the empty default ops.
  KEXPECT(upper->ethtool_ops == &default_ethtool_ops);
  static const ethtool_ops offered = {};
  netdev_set_default_ethtool_ops(upper, &offered);
  KEXPECT(upper->ethtool_ops == &offered);
  static const ethtool_ops other = {};
  netdev_set_default_ethtool_ops(upper, &other);
  KEXPECT(upper->ethtool_ops == &offered);
  upper->ethtool_ops = &default_ethtool_ops;
  KEXPECT(dev_ingress_queue_create(upper) == nullptr);
  ktest::remove_test_nic(upper);
  ktest::remove_test_nic(lower);
}

}  // namespace
}  // namespace zelvo
