// Devices created by a new-link request through a registered link kind:
// allocating the device from the request's attributes, registering it,
// and announcing it once its first configuration is done.
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "rtnl_link_internal.h"

namespace zelvo {

net* rtnl_link_get_net(net* src_net, nlattr** tb) {
  if (tb[IFLA_NET_NS_PID]) return get_net_ns_by_pid(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_PID])));
  if (tb[IFLA_NET_NS_FD]) return get_net_ns_by_fd(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_FD])));
  return src_net;
}

net_device* rtnl_create_link(net* n, const char* ifname, const rtnl_link_kind* ops, nlattr** tb) {
  u32 num_tx = tb[IFLA_NUM_TX_QUEUES]  ? nla_get_u32(tb[IFLA_NUM_TX_QUEUES])
               : ops->get_num_tx_queues ? ops->get_num_tx_queues()
                                        : 1;
  u32 num_rx = tb[IFLA_NUM_RX_QUEUES]  ? nla_get_u32(tb[IFLA_NUM_RX_QUEUES])
               : ops->get_num_rx_queues ? ops->get_num_rx_queues()
                                        : 1;
  net_device* dev = alloc_netdev_mqs(static_cast<int>(ops->priv_size), ifname, ops->setup, num_tx, num_rx);
  if (!dev) return static_cast<net_device*>(ERR_PTR(-ENOMEM));
  dev->nd_net = n;
  dev->rtnl_link_ops = ops;
  dev->rtnl_link_state = RTNL_LINK_INITIALIZING;
  if (tb[IFLA_MTU]) dev->mtu = nla_get_u32(tb[IFLA_MTU]);
  // The policy holds both addresses to MAX_ADDR_LEN bytes.
  if (tb[IFLA_ADDRESS]) {
    memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), static_cast<size_t>(nla_len(tb[IFLA_ADDRESS])));
    dev->addr_assign_type = NET_ADDR_SET;
  }
  if (tb[IFLA_BROADCAST])
    memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), static_cast<size_t>(nla_len(tb[IFLA_BROADCAST])));
  if (tb[IFLA_TXQLEN]) dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
  if (tb[IFLA_OPERSTATE]) set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE]) dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
  if (tb[IFLA_GROUP]) dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
  return dev;
}

int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm) {
  u32 old_flags = dev->flags;
  if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
    int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
    if (err < 0) return err;
  }
  dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
  rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u);
  __dev_notify_flags(dev, old_flags);
  return 0;
}

int rtnl_newlink_create(net* n, const ifinfomsg* ifm, nlattr** tb, nlattr** data, const rtnl_link_kind* ops,
                        const char* ifname) {
  char name[IFNAMSIZ];
  if (ifname[0]) strlcpy(name, ifname, sizeof name);
  else snprintf(name, sizeof name, "%s%%d", ops->kind);  // the first free unit
  net* dest_net = rtnl_link_get_net(n, tb);
  if (IS_ERR(dest_net)) return static_cast<int>(PTR_ERR(dest_net));
  net_device* dev = rtnl_create_link(dest_net, name, ops, tb);
  if (IS_ERR(dev)) return static_cast<int>(PTR_ERR(dev));
  dev->ifindex = ifm->ifi_index;
  int err = ops->newlink ? ops->newlink(n, dev, tb, data) : register_netdevice(dev);
  if (err < 0) {
    free_netdev(dev);
    return err;
  }
  err = rtnl_configure_link(dev, ifm);
  if (err < 0) unregister_netdevice(dev);
  return err;
}

int dev_change_net_namespace(net_device* dev, net* n, const char* pat) {
  ASSERT_RTNL();
  if (dev->features & NETIF_F_NETNS_LOCAL) return -EINVAL;
  if (dev->reg_state != NETREG_REGISTERED) return -EINVAL;
  // There is one namespace: a registered device is where it is asked to be.
  return 0;
}

}  // namespace zelvo
