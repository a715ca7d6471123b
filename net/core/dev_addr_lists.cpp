// The hardware address lists of devices: the device's own addresses (the
// first of which is its current address), and the unicast and multicast
// addresses it must accept. Each address is counted by its users (at most
// one of them global); a change of the unicast or multicast list refreshes
// the device's receive filter, and a stacked device mirrors those lists
// onto a lower device by syncing them.
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/rculist.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

// ---- List primitives (the caller holds the list's lock) ----------------------------

void __hw_addr_init(netdev_hw_addr_list* list) {
  INIT_LIST_HEAD(&list->list);
  list->count = 0;
}

namespace {

void ha_rcu_free(rcu_head* head) { kfree(container_of(head, netdev_hw_addr, rcu)); }

// The entry with the same significant bytes and type; type 0 matches any.
netdev_hw_addr* __hw_addr_find(netdev_hw_addr_list* list, const u8* addr, int addr_len, u8 type) {
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &list->list, list) {
    if (!memcmp(ha->addr, addr, static_cast<size_t>(addr_len)) && (!type || ha->type == type)) return ha;
  }
  return nullptr;
}

int __hw_addr_create_ex(netdev_hw_addr_list* list, const u8* addr, int addr_len, u8 type, bool global) {
  auto* ha = static_cast<netdev_hw_addr*>(kzalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
  if (!ha) return -ENOMEM;
  memcpy(ha->addr, addr, static_cast<size_t>(addr_len));
  ha->type = type;
  ha->refcount = 1;
  ha->global_use = global;
  list_add_tail_rcu(&ha->list, &list->list);
  list->count++;
  return 0;
}

int __hw_addr_add_ex(netdev_hw_addr_list* list, const u8* addr, int addr_len, u8 type, bool global) {
  if (addr_len > MAX_ADDR_LEN) return -EINVAL;
  netdev_hw_addr* ha = __hw_addr_find(list, addr, addr_len, type);
  if (!ha) return __hw_addr_create_ex(list, addr, addr_len, type, global);
  if (global) {
    if (ha->global_use) return 0;
    ha->global_use = true;
  }
  ha->refcount++;
  return 0;
}

void __hw_addr_unlink(netdev_hw_addr_list* list, netdev_hw_addr* ha) {
  list_del_rcu(&ha->list);
  call_rcu(&ha->rcu, ha_rcu_free);
  list->count--;
}

int __hw_addr_del_ex(netdev_hw_addr_list* list, const u8* addr, int addr_len, u8 type, bool global) {
  netdev_hw_addr* ha = __hw_addr_find(list, addr, addr_len, type);
  if (!ha) return -ENOENT;
  if (global) {
    if (!ha->global_use) return -ENOENT;
    ha->global_use = false;
  }
  if (--ha->refcount) return 0;
  __hw_addr_unlink(list, ha);
  return 0;
}

int __hw_addr_add(netdev_hw_addr_list* list, const u8* addr, int addr_len, u8 type) {
  return __hw_addr_add_ex(list, addr, addr_len, type, false);
}
int __hw_addr_del(netdev_hw_addr_list* list, const u8* addr, int addr_len, u8 type) {
  return __hw_addr_del_ex(list, addr, addr_len, type, false);
}

}  // namespace

int __hw_addr_add_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len, u8 addr_type) {
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &from_list->list, list) {
    int err = __hw_addr_add(to_list, ha->addr, addr_len, addr_type ? addr_type : ha->type);
    if (!err) continue;
    // Undo this call's additions, up to the one that failed.
    netdev_hw_addr* done;
    list_for_each_entry(done, &from_list->list, list) {
      if (done == ha) break;
      __hw_addr_del(to_list, done->addr, addr_len, addr_type ? addr_type : done->type);
    }
    return err;
  }
  return 0;
}

void __hw_addr_del_multiple(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len, u8 addr_type) {
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &from_list->list, list) {
    __hw_addr_del(to_list, ha->addr, addr_len, addr_type ? addr_type : ha->type);
  }
}

// Passes the upper list's entries down: new ones are added to the lower
// list (the sync holding a reference of its own); entries whose only user
// left is the sync are taken back from both.
int __hw_addr_sync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len) {
  netdev_hw_addr *ha, *next;
  list_for_each_entry_safe(ha, next, &from_list->list, list) {
    if (!ha->synced) {
      int err = __hw_addr_add(to_list, ha->addr, addr_len, ha->type);
      if (err) return err;
      ha->synced++;
      ha->refcount++;
    } else if (ha->refcount == 1) {
      __hw_addr_del(to_list, ha->addr, addr_len, ha->type);
      __hw_addr_del(from_list, ha->addr, addr_len, ha->type);
    }
  }
  return 0;
}

void __hw_addr_unsync(netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list, int addr_len) {
  netdev_hw_addr *ha, *next;
  list_for_each_entry_safe(ha, next, &from_list->list, list) {
    if (!ha->synced) continue;
    __hw_addr_del(to_list, ha->addr, addr_len, ha->type);
    ha->synced--;
    __hw_addr_del(from_list, ha->addr, addr_len, ha->type);
  }
}

void __hw_addr_flush(netdev_hw_addr_list* list) {
  netdev_hw_addr *ha, *next;
  list_for_each_entry_safe(ha, next, &list->list, list) __hw_addr_unlink(list, ha);
  list->count = 0;
}

// ---- The device's own addresses (RTNL held) ----------------------------------------

int dev_addr_init(net_device* dev) {
  static const u8 zero[MAX_ADDR_LEN] = {};
  __hw_addr_init(&dev->dev_addrs);
  int err = __hw_addr_add(&dev->dev_addrs, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN);
  if (!err) dev->dev_addr = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list)->addr;
  return err;
}

void dev_addr_flush(net_device* dev) {
  __hw_addr_flush(&dev->dev_addrs);
  dev->dev_addr = nullptr;
}

int dev_addr_add(net_device* dev, const u8* addr, u8 addr_type) {
  ASSERT_RTNL();
  int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

int dev_addr_del(net_device* dev, const u8* addr, u8 addr_type) {
  ASSERT_RTNL();
  // The current address is never taken away from under dev_addr, whatever
  // type the caller names.
  netdev_hw_addr* first = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
  netdev_hw_addr* ha = __hw_addr_find(&dev->dev_addrs, addr, dev->addr_len, addr_type);
  if (ha == first && ha->refcount == 1) return -ENOENT;
  int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

int dev_addr_add_multiple(net_device* to_dev, net_device* from_dev, u8 addr_type) {
  ASSERT_RTNL();
  if (from_dev->addr_len != to_dev->addr_len) return -EINVAL;
  int err = __hw_addr_add_multiple(&to_dev->dev_addrs, &from_dev->dev_addrs, to_dev->addr_len, addr_type);
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, to_dev);
  return err;
}

int dev_addr_del_multiple(net_device* to_dev, net_device* from_dev, u8 addr_type) {
  ASSERT_RTNL();
  if (from_dev->addr_len != to_dev->addr_len) return -EINVAL;
  __hw_addr_del_multiple(&to_dev->dev_addrs, &from_dev->dev_addrs, to_dev->addr_len, addr_type);
  call_netdevice_notifiers(NETDEV_CHANGEADDR, to_dev);
  return 0;
}

// ---- Unicast and multicast lists ----------------------------------------------------

namespace {

netdev_hw_addr_list* list_of(net_device* dev, u8 type) { return type == NETDEV_HW_ADDR_T_UNICAST ? &dev->uc : &dev->mc; }

// The driver's filter follows the lists. It is told after the lock is let
// go: its rx-mode hook reads the lists through the locked accessors.
void refresh_rx_mode(net_device* dev) {
  if (dev->netdev_ops) __dev_set_rx_mode(dev);
}

int addr_add(net_device* dev, const u8* addr, u8 type, bool global = false) {
  int err;
  {
    spin_guard_bh guard(&dev->addr_list_lock);
    err = __hw_addr_add_ex(list_of(dev, type), addr, dev->addr_len, type, global);
  }
  if (!err) refresh_rx_mode(dev);
  return err;
}

int addr_del(net_device* dev, const u8* addr, u8 type, bool global = false) {
  int err;
  {
    spin_guard_bh guard(&dev->addr_list_lock);
    err = __hw_addr_del_ex(list_of(dev, type), addr, dev->addr_len, type, global);
  }
  if (!err) refresh_rx_mode(dev);
  return err;
}

// Adds an address nobody else uses yet, as its global user; -EEXIST when
// it is listed already.
int addr_add_excl(net_device* dev, const u8* addr, u8 type) {
  int err;
  {
    spin_guard_bh guard(&dev->addr_list_lock);
    netdev_hw_addr_list* list = list_of(dev, type);
    netdev_hw_addr* ha = __hw_addr_find(list, addr, dev->addr_len, type);
    err = ha ? -EEXIST : __hw_addr_create_ex(list, addr, dev->addr_len, type, true);
  }
  if (!err) refresh_rx_mode(dev);
  return err;
}

// The caller holds from's lock; to's is taken inside it.
int addr_sync(net_device* to, net_device* from, u8 type) {
  if (to->addr_len != from->addr_len) return -EINVAL;
  int err;
  {
    spin_guard guard(&to->addr_list_lock);
    err = __hw_addr_sync(list_of(to, type), list_of(from, type), to->addr_len);
  }
  if (!err) refresh_rx_mode(to);
  return err;
}

void addr_unsync(net_device* to, net_device* from, u8 type) {
  if (to->addr_len != from->addr_len) return;
  {
    spin_guard_bh from_guard(&from->addr_list_lock);
    spin_guard to_guard(&to->addr_list_lock);
    __hw_addr_unsync(list_of(to, type), list_of(from, type), to->addr_len);
  }
  refresh_rx_mode(to);
}

void addr_flush(net_device* dev, u8 type) {
  spin_guard_bh guard(&dev->addr_list_lock);
  __hw_addr_flush(list_of(dev, type));
}

int count_of(net_device* dev, const u8* addr, u8 type) {
  spin_guard_bh guard(&dev->addr_list_lock);
  netdev_hw_addr* ha = __hw_addr_find(list_of(dev, type), addr, dev->addr_len, type);
  return ha ? ha->refcount : 0;
}

int addrs_of_type(net_device* dev, u8 type, u8* out, int max) {
  spin_guard_bh guard(&dev->addr_list_lock);
  int n = 0;
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &list_of(dev, type)->list, list) {
    if (n < max) memcpy(out + n * dev->addr_len, ha->addr, dev->addr_len);
    ++n;
  }
  return n;
}

}  // namespace

void dev_uc_init(net_device* dev) { __hw_addr_init(&dev->uc); }
void dev_mc_init(net_device* dev) { __hw_addr_init(&dev->mc); }
int dev_mc_add(net_device* dev, const u8* addr) { return addr_add(dev, addr, NETDEV_HW_ADDR_T_MULTICAST); }
int dev_mc_del(net_device* dev, const u8* addr) { return addr_del(dev, addr, NETDEV_HW_ADDR_T_MULTICAST); }
int dev_uc_add(net_device* dev, const u8* addr) { return addr_add(dev, addr, NETDEV_HW_ADDR_T_UNICAST); }
int dev_uc_del(net_device* dev, const u8* addr) { return addr_del(dev, addr, NETDEV_HW_ADDR_T_UNICAST); }
int dev_uc_add_excl(net_device* dev, const u8* addr) { return addr_add_excl(dev, addr, NETDEV_HW_ADDR_T_UNICAST); }
int dev_mc_add_excl(net_device* dev, const u8* addr) { return addr_add_excl(dev, addr, NETDEV_HW_ADDR_T_MULTICAST); }
int dev_mc_add_global(net_device* dev, const u8* addr) { return addr_add(dev, addr, NETDEV_HW_ADDR_T_MULTICAST, true); }
int dev_mc_del_global(net_device* dev, const u8* addr) { return addr_del(dev, addr, NETDEV_HW_ADDR_T_MULTICAST, true); }
int dev_uc_sync(net_device* to, net_device* from) { return addr_sync(to, from, NETDEV_HW_ADDR_T_UNICAST); }
int dev_mc_sync(net_device* to, net_device* from) { return addr_sync(to, from, NETDEV_HW_ADDR_T_MULTICAST); }
void dev_uc_unsync(net_device* to, net_device* from) { addr_unsync(to, from, NETDEV_HW_ADDR_T_UNICAST); }
void dev_mc_unsync(net_device* to, net_device* from) { addr_unsync(to, from, NETDEV_HW_ADDR_T_MULTICAST); }
void dev_uc_flush(net_device* dev) { addr_flush(dev, NETDEV_HW_ADDR_T_UNICAST); }
void dev_mc_flush(net_device* dev) { addr_flush(dev, NETDEV_HW_ADDR_T_MULTICAST); }
int dev_uc_count_of(net_device* dev, const u8* addr) { return count_of(dev, addr, NETDEV_HW_ADDR_T_UNICAST); }
int dev_mc_count_of(net_device* dev, const u8* addr) { return count_of(dev, addr, NETDEV_HW_ADDR_T_MULTICAST); }
int netdev_mc_addrs(net_device* dev, u8* out, int max) { return addrs_of_type(dev, NETDEV_HW_ADDR_T_MULTICAST, out, max); }
int netdev_uc_addrs(net_device* dev, u8* out, int max) { return addrs_of_type(dev, NETDEV_HW_ADDR_T_UNICAST, out, max); }

}  // namespace zelvo
