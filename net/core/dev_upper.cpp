// Stacked devices: each device lists the devices on top of it, its master
// first. Links never form a loop: a device is not linked below one that
// already sits below it.
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/netdevice.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

netdev_upper* find_upper(net_device* dev, net_device* upper) {
  netdev_upper* link;
  list_for_each_entry(link, &dev->upper_dev_list, list) {
    if (link->dev == upper) return link;
  }
  return nullptr;
}

void append_uppers(list_head* search, net_device* dev) {
  netdev_upper* link;
  list_for_each_entry(link, &dev->upper_dev_list, list) {
    if (list_empty(&link->search_list)) list_add_tail(&link->search_list, search);
  }
}

// Whether wanted sits above dev, directly or through other devices: a
// breadth-first walk that visits each link once.
bool reachable_upwards(net_device* dev, net_device* wanted) {
  list_head search;
  INIT_LIST_HEAD(&search);
  append_uppers(&search, dev);
  bool found = false;
  netdev_upper* link;
  list_for_each_entry(link, &search, search_list) {
    if (link->dev == wanted) {
      found = true;
      break;
    }
    append_uppers(&search, link->dev);
  }
  while (!list_empty(&search)) list_del_init(search.next);
  return found;
}

}  // namespace

int __netdev_upper_dev_link(net_device* dev, net_device* upper, bool master) {
  ASSERT_RTNL();
  if (dev == upper || reachable_upwards(upper, dev)) return -EBUSY;
  if (find_upper(dev, upper)) return -EEXIST;
  if (master && netdev_master_upper_dev_get(dev)) return -EBUSY;
  auto* link = static_cast<netdev_upper*>(kzalloc(sizeof(netdev_upper), GFP_KERNEL));
  if (!link) return -ENOMEM;
  link->dev = upper;
  link->master = master;
  INIT_LIST_HEAD(&link->search_list);
  if (master) list_add_rcu(&link->list, &dev->upper_dev_list);
  else list_add_tail_rcu(&link->list, &dev->upper_dev_list);
  dev_hold(upper);
  if (master) dev->master = upper;
  return 0;
}

int netdev_upper_dev_link(net_device* dev, net_device* upper) { return __netdev_upper_dev_link(dev, upper, false); }

int netdev_master_upper_dev_link(net_device* dev, net_device* master) { return __netdev_upper_dev_link(dev, master, true); }

void netdev_upper_dev_unlink(net_device* dev, net_device* upper) {
  ASSERT_RTNL();
  netdev_upper* link = find_upper(dev, upper);
  if (!link) return;
  list_del_rcu(&link->list);
  if (link->master) dev->master = nullptr;
  dev_put(upper);
  synchronize_rcu();
  kfree(link);
}

bool netdev_has_upper_dev(net_device* dev, net_device* upper) {
  ASSERT_RTNL();
  return find_upper(dev, upper) != nullptr;
}

bool netdev_has_any_upper_dev(net_device* dev) {
  ASSERT_RTNL();
  return !list_empty(&dev->upper_dev_list);
}

net_device* netdev_master_upper_dev_get(net_device* dev) {
  ASSERT_RTNL();
  if (list_empty(&dev->upper_dev_list)) return nullptr;
  auto* first = list_first_entry(&dev->upper_dev_list, netdev_upper, list);
  return first->master ? first->dev : nullptr;
}

net_device* netdev_master_upper_dev_get_rcu(net_device* dev) {
  list_head* next = rcu_dereference(dev->upper_dev_list.next);
  if (next == &dev->upper_dev_list) return nullptr;
  auto* first = list_entry(next, netdev_upper, list);
  return first->master ? first->dev : nullptr;
}

}  // namespace zelvo
