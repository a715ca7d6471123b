// Devices of a namespace that goes away: the physical ones move to the
// initial namespace, those made through netlink (and those that may not
// leave) are unregistered with the namespace, all in one batch.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

// A device that stays with its namespace and dies with it.
bool dies_with_namespace(const net_device* dev) {
  return (dev->features & NETIF_F_NETNS_LOCAL) || dev->rtnl_link_ops;
}

void default_device_exit(net* n) {
  rtnl_lock();
  net_device* dev;
  net_device* aux;
  list_for_each_entry_safe(dev, aux, &n->dev_base_head, dev_list) {
    if (dies_with_namespace(dev)) continue;
    // The fallback name, used only when the device's own is taken there.
    char fb_name[IFNAMSIZ];
    snprintf(fb_name, sizeof fb_name, "dev%d", dev->ifindex);
    int err = dev_change_net_namespace(dev, &init_net, fb_name);
    if (err) {
      printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
      BUG();
    }
  }
  rtnl_unlock();
}

// Last device first, the reverse of registration.
void default_device_exit_batch(list_head* net_list) {
  list_head dev_kill_list = {&dev_kill_list, &dev_kill_list};
  rtnl_lock();
  net* n;
  list_for_each_entry(n, net_list, exit_list) {
    list_head* pos = n->dev_base_head.prev;
    while (pos != &n->dev_base_head) {
      net_device* dev = list_entry(pos, net_device, dev_list);
      pos = pos->prev;
      if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink) dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
      else unregister_netdevice_queue(dev, &dev_kill_list);
    }
  }
  unregister_netdevice_many(&dev_kill_list);
  list_del(&dev_kill_list);
  rtnl_unlock();
}

}  // namespace

hlist_head* netdev_create_hash() {
  // Zeroed heads are empty chains.
  return static_cast<hlist_head*>(kcalloc(NETDEV_HASHENTRIES, sizeof(hlist_head), GFP_KERNEL));
}

// The initial namespace's device list is set up with its record (devices
// may be listed before the device layer starts); a later one's is emptied
// here. Both hashes are made here, for every namespace.
int netdev_init(net* n) {
  if (n != &init_net) INIT_LIST_HEAD(&n->dev_base_head);
  n->dev_name_head = netdev_create_hash();
  if (!n->dev_name_head) return -ENOMEM;
  n->dev_index_head = netdev_create_hash();
  if (!n->dev_index_head) {
    kfree(n->dev_name_head);
    n->dev_name_head = nullptr;
    return -ENOMEM;
  }
  return 0;
}

// Every device left the namespace before its hashes go.
void netdev_exit(net* n) {
  WARN_ON(!list_empty(&n->dev_base_head));
  kfree(n->dev_name_head);
  kfree(n->dev_index_head);
  n->dev_name_head = nullptr;
  n->dev_index_head = nullptr;
}

pernet_operations netdev_net_ops = {.init = netdev_init, .exit = netdev_exit};

pernet_operations default_device_ops = {
    .exit = default_device_exit,
    .exit_batch = default_device_exit_batch,
};

}  // namespace zelvo
