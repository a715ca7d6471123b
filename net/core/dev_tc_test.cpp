// Traffic classes: a packet's priority confines its transmit hash to its
// class's queues, and shrinking the queues in use drops classes that no
// longer fit.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

// Eight queues: class 0 owns queues 0-1, class 1 queues 2-7; priority 5
// goes to class 1, every other priority stays in class 0.
void set_two_classes(net_device* dev) {
  KEXPECT_EQ(netdev_set_num_tc(dev, 2), 0);
  KEXPECT_EQ(netdev_set_tc_queue(dev, 0, 2, 0), 0);
  KEXPECT_EQ(netdev_set_tc_queue(dev, 1, 6, 2), 0);
  KEXPECT_EQ(netdev_set_prio_tc_map(dev, 5, 1), 0);
}

KTEST(net_tc, priorities_pick_the_queue_range_of_their_class) {
  net_device* dev = ktest::add_test_nic(1, 8);
  KASSERT(dev);
  // Classes and priorities beyond the count in use are refused.
  KEXPECT_EQ(netdev_set_num_tc(dev, TC_MAX_QUEUE + 1), -EINVAL);
  KEXPECT_EQ(netdev_set_tc_queue(dev, 0, 1, 0), -EINVAL);
  set_two_classes(dev);
  KEXPECT_EQ(netdev_set_tc_queue(dev, 2, 1, 0), -EINVAL);
  KEXPECT_EQ(netdev_set_prio_tc_map(dev, 6, 2), -EINVAL);
  KEXPECT_EQ(netdev_get_prio_tc_map(dev, 5), 1);
  KEXPECT_EQ(netdev_get_prio_tc_map(dev, 5 + 16), 1);  // only the low four bits count
  KEXPECT_EQ(netdev_get_prio_tc_map(dev, 6), 0);

  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb);
  bool seen[8] = {};
  for (u16 proto = 0; proto < 64; ++proto) {
    skb->protocol = proto;
    skb->priority = 5;
    u16 q = __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
    KEXPECT(q >= 2 && q < 8);
    seen[q] = true;
    skb->priority = 0;
    KEXPECT(__skb_tx_hash(dev, skb, dev->real_num_tx_queues) < 2);
  }
  int used = 0;
  for (bool s : seen) used += s;
  KEXPECT(used > 1);  // the class's flows spread over its queues
  // Without classes the whole range is used again.
  netdev_reset_tc(dev);
  KEXPECT_EQ(netdev_get_num_tc(dev), 0);
  KEXPECT_EQ(netdev_get_prio_tc_map(dev, 5), 0);
  bool beyond_two = false;
  for (u16 proto = 0; proto < 64; ++proto) {
    skb->protocol = proto;
    skb->priority = 0;
    beyond_two = beyond_two || __skb_tx_hash(dev, skb, dev->real_num_tx_queues) >= 2;
  }
  KEXPECT(beyond_two);
  kfree_skb(skb);
  ktest::remove_test_nic(dev);
}

KTEST(net_tc, fewer_queues_in_use_drop_the_classes_that_no_longer_fit) {
  net_device* dev = ktest::add_test_nic(1, 8);
  KASSERT(dev);
  set_two_classes(dev);
  // Class 1 ends beyond four queues: priority 5 falls back to class 0.
  u64 mark = ktest::log_mark();
  rtnl_lock();
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 4), 0);
  rtnl_unlock();
  KEXPECT(strstr(ktest::log_since(mark), "Priority 5 to tc mapping 1 is no longer valid. Setting map to 0"));
  KEXPECT_EQ(netdev_get_num_tc(dev), 2);
  KEXPECT_EQ(netdev_get_prio_tc_map(dev, 5), 0);
  // Class 0 itself no longer fits: classification is off.
  KEXPECT_EQ(netdev_set_tc_queue(dev, 0, 3, 2), 0);
  mark = ktest::log_mark();
  rtnl_lock();
  KEXPECT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
  rtnl_unlock();
  KEXPECT(strstr(ktest::log_since(mark), "Priority traffic classification disabled!"));
  KEXPECT_EQ(netdev_get_num_tc(dev), 0);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
