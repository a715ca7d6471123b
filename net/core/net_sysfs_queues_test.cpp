// The queues directory of a network device: one tx-<n> and rx-<n> per
// active queue, following the active counts, and the files of a transmit
// queue used by a MIPS program.
#include <zelvo/ktest.h>
#include <zelvo/rtnetlink.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "../../drivers/base/ktest_sysfs_view.h"
#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

struct queue_dirs {
  ktest::sysfs_view sys;
  char path[96];
  bool has(const net_device* dev, const char* queue) {
    snprintf(path, sizeof path, "/class/net/%s/queues/%s", dev->name, queue);
    return sys.exists(path);
  }
};

KTEST(net_sysfs_queues, directories_follow_the_active_queue_counts) {
  net_device* dev = ktest::add_test_nic(31, 3);
  KASSERT(dev != nullptr);
  queue_dirs q;
  int refs = netdev_refcnt_read(dev);
  struct {
    u32 txqs;
    int rc;
    bool tx1, tx2;
  } steps[] = {
      {3, 0, true, true},
      {1, 0, false, false},
      {2, 0, true, false},
      {4, -EINVAL, true, false},  // more than the device has
      {0, -EINVAL, true, false},
      {3, 0, true, true},
  };
  for (const auto& s : steps) {
    rtnl_lock();
    KEXPECT_EQ(netif_set_real_num_tx_queues(dev, s.txqs), s.rc);
    rtnl_unlock();
    KEXPECT(q.has(dev, "tx-0"));
    KEXPECT_EQ(q.has(dev, "tx-1"), s.tx1);
    KEXPECT_EQ(q.has(dev, "tx-2"), s.tx2);
    KEXPECT(q.has(dev, "tx-2/byte_queue_limits") == s.tx2);
    KEXPECT(q.has(dev, "rx-0"));
    KEXPECT(!q.has(dev, "rx-1"));
  }
  // Each directory holds a reference on the device; the counts are back.
  KEXPECT_EQ(netdev_refcnt_read(dev), refs);
  // A queue given up loses its XPS entry with its directory.
  cpumask cpu0 = {};
  cpumask_set_cpu(0, &cpu0);
  KEXPECT_EQ(netif_set_xps_queue(dev, &cpu0, 2), 0);
  snprintf(q.path, sizeof q.path, "/class/net/%s/queues/tx-2/xps_cpus", dev->name);
  KEXPECT_STREQ(q.sys.text(q.path), "1\n");
  rtnl_lock();
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 3), 0);
  rtnl_unlock();
  KEXPECT_STREQ(q.sys.text(q.path), "0\n");
  ktest::remove_test_nic(dev);
}

// A program writes and reads the files of both transmit queues after the
// watchdog found queue 0 stalled once.
KTEST(net_sysfs_queues, a_program_uses_the_queue_files) {
  net_device* dev = ktest::open_test_nic(32, 100, 2);
  KASSERT(dev != nullptr);
  ktest::test_nic* nic = ktest::nic_of(dev);
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
  netdev_get_tx_queue(dev, 0)->trans_start = jiffies - 1000;
  dev_watchdog(reinterpret_cast<unsigned long>(dev));
  KEXPECT_EQ(nic->timeouts, 1);
  KEXPECT_EQ(netdev_get_tx_queue(dev, 0)->trans_timeout, 1ul);
  KEXPECT_EQ(netdev_get_tx_queue(dev, 1)->trans_timeout, 0ul);
  {
    ktest::program_root root;
    ktest::program_run run(root.env, "net_queue_files", dev->name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  // What the program set reached the device and was put back.
  KEXPECT_EQ(dev->mtu, 1500u);
  KEXPECT(dev->ifalias == nullptr);
  KEXPECT_EQ(netdev_get_tx_queue(dev, 1)->dql.slack_hold_time, HZ);
  KEXPECT_EQ(netdev_get_tx_queue(dev, 0)->dql.max_limit, DQL_MAX_LIMIT);
  KEXPECT(dev->_rx[0].rps_flow_table == nullptr);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
