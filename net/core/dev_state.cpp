// Device state changes: opening and closing, flags, MTU, name, alias,
// group, hardware address, carrier and promiscuity, each announced to the
// device notifiers and routing netlink.
#include <zelvo/net_util.h>
#include <zelvo/net_namespace.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seqlock.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

int notifier_error(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int __dev_open(net_device* dev) {
  ASSERT_RTNL();
  if (!netif_device_present(dev)) return -ENODEV;
  int ret = notifier_error(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
  if (ret) return ret;
  dev->state |= 1u << __LINK_STATE_START;
  if (dev->netdev_ops->ndo_validate_addr) ret = dev->netdev_ops->ndo_validate_addr(dev);
  if (!ret && dev->netdev_ops->ndo_open) ret = dev->netdev_ops->ndo_open(dev);
  if (ret) {
    dev->state &= ~(1u << __LINK_STATE_START);
    return ret;
  }
  dev->flags |= IFF_UP;
  dev_set_rx_mode(dev);
  dev_activate(dev);
  return 0;
}

// Closes the devices on head (linked by unreg_list): all are told first
// and stop running, so that their polls end, before their queues go and
// their drivers stop.
void __dev_close_many(list_head* head) {
  ASSERT_RTNL();
  net_device* dev;
  list_for_each_entry(dev, head, unreg_list) {
    call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
    dev->state &= ~(1u << __LINK_STATE_START);
  }
  dev_deactivate_many(head);
  list_for_each_entry(dev, head, unreg_list) {
    if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
  }
}

void __dev_close(net_device* dev) {
  list_head single = {&single, &single};
  list_add(&dev->unreg_list, &single);
  __dev_close_many(&single);
  list_del(&single);
}

int __dev_set_promiscuity(net_device* dev, int inc) {
  u32 old_flags = dev->flags;
  dev->flags |= IFF_PROMISC;
  dev->promiscuity += static_cast<u32>(inc);
  if (dev->promiscuity == 0) {
    // Overflow (or underflow): keep the old count.
    if (inc < 0) {
      dev->flags &= ~IFF_PROMISC;
    } else {
      dev->promiscuity -= static_cast<u32>(inc);
      printk(KERN_WARNING "%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n", dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags != old_flags) {
    printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name, (dev->flags & IFF_PROMISC) ? "entered" : "left");
    if (dev->netdev_ops->ndo_change_rx_flags) dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
  }
  return 0;
}

}  // namespace

int dev_open(net_device* dev) {
  if (dev->flags & IFF_UP) return 0;
  int ret = __dev_open(dev);
  if (ret < 0) return ret;
  rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
  call_netdevice_notifiers(NETDEV_UP, dev);
  return ret;
}

int dev_close_many(list_head* head) {
  list_head down = {&down, &down};
  net_device* dev;
  net_device* tmp;
  // Devices already down are set aside and come back afterwards.
  list_for_each_entry_safe(dev, tmp, head, unreg_list) {
    if (!(dev->flags & IFF_UP)) list_move(&dev->unreg_list, &down);
  }
  __dev_close_many(head);
  list_for_each_entry(dev, head, unreg_list) {
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
    call_netdevice_notifiers(NETDEV_DOWN, dev);
  }
  list_splice_init(&down, head);
  return 0;
}

int dev_close(net_device* dev) {
  if (!(dev->flags & IFF_UP)) return 0;
  list_head single = {&single, &single};
  list_add(&dev->unreg_list, &single);
  dev_close_many(&single);
  list_del(&single);
  return 0;
}

u32 dev_get_flags(const net_device* dev) {
  u32 flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
              (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
  if (netif_running(dev)) {
    if (netif_oper_up(dev)) flags |= IFF_RUNNING;
    if (netif_carrier_ok(dev)) flags |= IFF_LOWER_UP;
    if (netif_dormant(dev)) flags |= IFF_DORMANT;
  }
  return flags;
}

int __dev_change_flags(net_device* dev, u32 flags) {
  u32 old_flags = dev->flags;
  ASSERT_RTNL();
  dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
                         IFF_AUTOMEDIA)) |
               (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
  if ((old_flags ^ flags) & IFF_MULTICAST && dev->netdev_ops->ndo_change_rx_flags)
    dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
  dev_set_rx_mode(dev);
  int ret = 0;
  if ((old_flags ^ flags) & IFF_UP) {
    if (old_flags & IFF_UP) __dev_close(dev);
    else ret = __dev_open(dev);
  }
  if ((flags ^ dev->gflags) & IFF_PROMISC) {
    int inc = (flags & IFF_PROMISC) ? 1 : -1;
    dev->gflags ^= IFF_PROMISC;
    dev_set_promiscuity(dev, inc);
  }
  if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
    int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
    dev->gflags ^= IFF_ALLMULTI;
    dev_set_allmulti(dev, inc);
  }
  return ret;
}

void __dev_notify_flags(net_device* dev, u32 old_flags) {
  u32 changes = dev->flags ^ old_flags;
  if (changes & IFF_UP) {
    if (dev->flags & IFF_UP) call_netdevice_notifiers(NETDEV_UP, dev);
    else call_netdevice_notifiers(NETDEV_DOWN, dev);
  }
  if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE)))
    call_netdevice_notifiers(NETDEV_CHANGE, dev);
}

int dev_change_flags(net_device* dev, u32 flags) {
  u32 old_flags = dev->flags;
  int ret = __dev_change_flags(dev, flags);
  if (ret < 0) return ret;
  u32 changes = old_flags ^ dev->flags;
  if (changes) rtmsg_ifinfo(RTM_NEWLINK, dev, changes);
  __dev_notify_flags(dev, old_flags);
  return ret;
}

int dev_set_mtu(net_device* dev, int new_mtu) {
  if (new_mtu == static_cast<int>(dev->mtu)) return 0;
  if (new_mtu < 0) return -EINVAL;
  if (!netif_device_present(dev)) return -ENODEV;
  int err = 0;
  if (dev->netdev_ops->ndo_change_mtu) err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
  else dev->mtu = static_cast<u32>(new_mtu);
  if (!err && (dev->flags & IFF_UP)) call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
  return err;
}

seqcount_t devnet_rename_seq;

namespace {

// Moves the device to the hash chain of its (new) name. A reader still
// walking the old chain must be done with the node before it joins
// another one.
void rehash_name(net_device* dev) {
  write_lock_bh(&dev_base_lock);
  hlist_del_rcu(&dev->name_hlist);
  write_unlock_bh(&dev_base_lock);
  synchronize_rcu();
  write_lock_bh(&dev_base_lock);
  hlist_add_head_rcu(&dev->name_hlist, &dev_net(dev)->dev_name_head[name_hash(dev->name)]);
  write_unlock_bh(&dev_base_lock);
}

}  // namespace

int dev_change_name(net_device* dev, const char* newname) {
  ASSERT_RTNL();
  if (dev->flags & IFF_UP) return -EBUSY;
  write_seqcount_begin(&devnet_rename_seq);
  if (!strncmp(newname, dev->name, IFNAMSIZ)) {
    write_seqcount_end(&devnet_rename_seq);
    return 0;
  }
  char oldname[IFNAMSIZ];
  memcpy(oldname, dev->name, IFNAMSIZ);
  int result = dev_get_valid_name(dev_net(dev), dev, newname);
  if (result < 0) {
    write_seqcount_end(&devnet_rename_seq);
    return result;
  }
  int veto = 0;
  for (;;) {
    int err = device_rename(&dev->dev, dev->name);
    if (err) {
      memcpy(dev->name, oldname, IFNAMSIZ);
      write_seqcount_end(&devnet_rename_seq);
      return err;
    }
    write_seqcount_end(&devnet_rename_seq);
    rehash_name(dev);
    int ret = notifier_error(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (!ret) break;
    if (veto) {
      // Going back was refused too: only logged, the old name stays.
      printk(KERN_ERR "%s: name change rollback failed: %d\n", dev->name, ret);
      break;
    }
    // A subscriber refused the name: go back to the old one, telling
    // everyone again.
    veto = ret;
    write_seqcount_begin(&devnet_rename_seq);
    memcpy(dev->name, oldname, IFNAMSIZ);
  }
  return veto ? veto : result;
}

int dev_set_alias(net_device* dev, const char* alias, size_t len) {
  ASSERT_RTNL();
  if (len >= IFALIASZ) return -EINVAL;
  if (!len) {
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    return 0;
  }
  auto* n = static_cast<char*>(krealloc(dev->ifalias, len + 1, GFP_KERNEL));
  if (!n) return -ENOMEM;
  dev->ifalias = n;
  strlcpy(dev->ifalias, alias, len + 1);
  return static_cast<int>(len);
}

// A stacked device (on top of lower) follows its link: dormant while lower
// is, and with carrier when lower has it.
void netif_stacked_transfer_operstate(const net_device* lower, net_device* dev) {
  if (lower->operstate == IF_OPER_DORMANT)
    netif_dormant_on(dev);
  else
    netif_dormant_off(dev);
  if (netif_carrier_ok(lower))
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
}

void dev_set_group(net_device* dev, int new_group) { dev->group = static_cast<u32>(new_group); }

int dev_set_mac_address(net_device* dev, const u8* sa_data, u16 sa_family) {
  const net_device_ops* ops = dev->netdev_ops;
  if (!ops->ndo_set_mac_address) return -EOPNOTSUPP;
  if (sa_family != dev->type) return -EINVAL;
  if (!netif_device_present(dev)) return -ENODEV;
  // Drivers take a socket address: the family, then the address bytes.
  struct {
    u16 sa_family;
    u8 sa_data[MAX_ADDR_LEN];
  } sa = {sa_family, {}};
  memcpy(sa.sa_data, sa_data, dev->addr_len);
  int err = ops->ndo_set_mac_address(dev, &sa);
  if (err) return err;
  dev->addr_assign_type = NET_ADDR_SET;
  call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return 0;
}

void __dev_set_rx_mode(net_device* dev) {
  if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
  if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
    // Without a unicast filter the secondary addresses are only received
    // promiscuously.
    bool want;
    {
      spin_guard_bh guard(&dev->addr_list_lock);
      want = dev->uc.count > 0;
    }
    if (want != dev->uc_promisc) {
      __dev_set_promiscuity(dev, want ? 1 : -1);
      dev->uc_promisc = want;
    }
  }
  if (dev->netdev_ops->ndo_set_rx_mode) dev->netdev_ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(net_device* dev) { __dev_set_rx_mode(dev); }

void dev_disable_lro(net_device* dev) {
  // A VLAN device has no offloads of its own: its caller must disable LRO
  // on the real device.
  BUG_ON(dev->priv_flags & IFF_802_1Q_VLAN);
  dev->wanted_features &= ~NETIF_F_LRO;
  netdev_update_features(dev);
  if (dev->features & NETIF_F_LRO)
    printk(KERN_WARNING "netdevice: %s\nfailed to disable LRO!\n",
           dev->reg_state == NETREG_REGISTERED ? dev->name : "(unregistered net_device)");
}

int dev_change_carrier(net_device* dev, bool new_carrier) {
  if (!dev->netdev_ops->ndo_change_carrier) return -EOPNOTSUPP;
  if (!netif_device_present(dev)) return -ENODEV;
  return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

int dev_set_promiscuity(net_device* dev, int inc) {
  u32 old_flags = dev->flags;
  int err = __dev_set_promiscuity(dev, inc);
  if (err < 0) return err;
  if (dev->flags != old_flags) dev_set_rx_mode(dev);
  return err;
}

int dev_set_allmulti(net_device* dev, int inc) {
  u32 old_flags = dev->flags;
  dev->flags |= IFF_ALLMULTI;
  dev->allmulti += static_cast<u32>(inc);
  if (dev->allmulti == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_ALLMULTI;
    } else {
      dev->allmulti -= static_cast<u32>(inc);
      printk(KERN_WARNING "%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n", dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags ^ old_flags) {
    if (dev->netdev_ops->ndo_change_rx_flags) dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
    dev_set_rx_mode(dev);
  }
  return 0;
}

void netdev_state_change(net_device* dev) {
  if (dev->flags & IFF_UP) {
    call_netdevice_notifiers(NETDEV_CHANGE, dev);
    rtmsg_ifinfo(RTM_NEWLINK, dev, 0);
  }
}

void netdev_features_change(net_device* dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void netdev_notify_peers(net_device* dev) {
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
  rtnl_unlock();
}

void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats) {
  static_assert(sizeof(rtnl_link_stats64) / sizeof(u64) == sizeof(net_device_stats) / sizeof(u32));
  const u32* src = &netdev_stats->rx_packets;
  u64* dst = &stats64->rx_packets;
  for (size_t i = 0; i < sizeof(net_device_stats) / sizeof(u32); ++i) dst[i] = src[i];
}

rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage) {
  if (dev->netdev_ops->ndo_get_stats64) {
    memset(storage, 0, sizeof(*storage));
    dev->netdev_ops->ndo_get_stats64(dev, storage);
  } else if (dev->netdev_ops->ndo_get_stats) {
    netdev_stats_to_stats64(storage, dev->netdev_ops->ndo_get_stats(dev));
  } else {
    *storage = dev->stats;
  }
  storage->rx_dropped += static_cast<u32>(atomic_read(&dev->rx_dropped));
  return storage;
}

}  // namespace zelvo
