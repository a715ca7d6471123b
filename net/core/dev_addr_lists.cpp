// The link-layer multicast and unicast address lists of devices: each
// address is counted by its users (at most one of them global), a change
// refreshes the device's receive filter, and a stacked device mirrors its
// lists onto a lower device by syncing them. The lists live here rather
// than in the device record.
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

enum : u8 { ADDR_MULTICAST = 0, ADDR_UNICAST = 1 };

struct netdev_hw_addr {
  list_head list;
  net_device* dev;
  u8 addr[MAX_ADDR_LEN];
  u8 type;
  bool global_use;
  int synced;  // times passed down to a lower device
  int refcount;
};

list_head hw_addrs = {&hw_addrs, &hw_addrs};
spinlock hw_addrs_lock;

netdev_hw_addr* find(net_device* dev, const u8* addr, u8 type) {
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &hw_addrs, list) {
    if (ha->dev == dev && ha->type == type && !memcmp(ha->addr, addr, dev->addr_len)) return ha;
  }
  return nullptr;
}

void refresh_rx_mode(net_device* dev) {
  if ((dev->flags & IFF_UP) && dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode) dev->netdev_ops->ndo_set_rx_mode(dev);
}

// Under hw_addrs_lock. A global add counts once per entry.
int add_locked(net_device* dev, const u8* addr, u8 type, bool global, bool* created) {
  *created = false;
  if (netdev_hw_addr* ha = find(dev, addr, type)) {
    if (global) {
      if (ha->global_use) return 0;
      ha->global_use = true;
    }
    ha->refcount++;
    return 0;
  }
  auto* ha = static_cast<netdev_hw_addr*>(kzalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
  if (!ha) return -ENOMEM;
  ha->dev = dev;
  ha->type = type;
  ha->global_use = global;
  ha->refcount = 1;
  memcpy(ha->addr, addr, dev->addr_len);
  list_add_tail(&ha->list, &hw_addrs);
  *created = true;
  return 0;
}

// Under hw_addrs_lock; *removed tells whether the entry went.
int del_locked(net_device* dev, const u8* addr, u8 type, bool global, bool* removed) {
  *removed = false;
  netdev_hw_addr* ha = find(dev, addr, type);
  if (!ha) return -ENOENT;
  if (global) {
    if (!ha->global_use) return -ENOENT;
    ha->global_use = false;
  }
  if (--ha->refcount == 0) {
    list_del(&ha->list);
    kfree(ha);
    *removed = true;
  }
  return 0;
}

int addr_add(net_device* dev, const u8* addr, u8 type, bool global = false) {
  bool created;
  int err;
  {
    spin_guard guard(&hw_addrs_lock);
    err = add_locked(dev, addr, type, global, &created);
  }
  if (created) refresh_rx_mode(dev);
  return err;
}

int addr_del(net_device* dev, const u8* addr, u8 type, bool global = false) {
  bool removed;
  int err;
  {
    spin_guard guard(&hw_addrs_lock);
    err = del_locked(dev, addr, type, global, &removed);
  }
  if (removed) refresh_rx_mode(dev);
  return err;
}

// Adds an address nobody else uses yet, as its global user; -EEXIST when
// it is listed already.
int addr_add_excl(net_device* dev, const u8* addr, u8 type) {
  bool created = false;
  int err;
  {
    spin_guard guard(&hw_addrs_lock);
    err = find(dev, addr, type) ? -EEXIST : add_locked(dev, addr, type, true, &created);
  }
  if (created) refresh_rx_mode(dev);
  return err;
}

// Passes the upper device's entries down: new ones are added to the lower
// device (the sync holding a reference of its own); entries whose only
// user left is the sync are taken back from both.
int addr_sync(net_device* to, net_device* from, u8 type) {
  if (to->addr_len != from->addr_len) return -EINVAL;
  int err = 0;
  bool changed = false;
  {
    spin_guard guard(&hw_addrs_lock);
    netdev_hw_addr *ha, *next;
    list_for_each_entry_safe(ha, next, &hw_addrs, list) {
      if (ha->dev != from || ha->type != type) continue;
      bool flag;
      if (!ha->synced) {
        err = add_locked(to, ha->addr, type, false, &flag);
        if (err) break;
        changed |= flag;
        ha->synced++;
        ha->refcount++;
      } else if (ha->refcount == 1) {
        del_locked(to, ha->addr, type, false, &flag);
        changed |= flag;
        // next may be the lower device's entry just freed: restart there.
        next = list_entry(ha->list.next, netdev_hw_addr, list);
        del_locked(from, ha->addr, type, false, &flag);
      }
    }
  }
  if (changed) refresh_rx_mode(to);
  return err;
}

void addr_unsync(net_device* to, net_device* from, u8 type) {
  if (to->addr_len != from->addr_len) return;
  {
    spin_guard guard(&hw_addrs_lock);
    netdev_hw_addr *ha, *next;
    list_for_each_entry_safe(ha, next, &hw_addrs, list) {
      if (ha->dev != from || ha->type != type || !ha->synced) continue;
      bool flag;
      del_locked(to, ha->addr, type, false, &flag);
      ha->synced--;
      next = list_entry(ha->list.next, netdev_hw_addr, list);
      del_locked(from, ha->addr, type, false, &flag);
    }
  }
  refresh_rx_mode(to);
}

}  // namespace

int dev_mc_add(net_device* dev, const u8* addr) { return addr_add(dev, addr, ADDR_MULTICAST); }
int dev_mc_del(net_device* dev, const u8* addr) { return addr_del(dev, addr, ADDR_MULTICAST); }
int dev_uc_add(net_device* dev, const u8* addr) { return addr_add(dev, addr, ADDR_UNICAST); }
int dev_uc_del(net_device* dev, const u8* addr) { return addr_del(dev, addr, ADDR_UNICAST); }
int dev_uc_add_excl(net_device* dev, const u8* addr) { return addr_add_excl(dev, addr, ADDR_UNICAST); }
int dev_mc_add_excl(net_device* dev, const u8* addr) { return addr_add_excl(dev, addr, ADDR_MULTICAST); }
int dev_mc_add_global(net_device* dev, const u8* addr) { return addr_add(dev, addr, ADDR_MULTICAST, true); }
int dev_mc_del_global(net_device* dev, const u8* addr) { return addr_del(dev, addr, ADDR_MULTICAST, true); }
int dev_uc_sync(net_device* to, net_device* from) { return addr_sync(to, from, ADDR_UNICAST); }
int dev_mc_sync(net_device* to, net_device* from) { return addr_sync(to, from, ADDR_MULTICAST); }
void dev_uc_unsync(net_device* to, net_device* from) { addr_unsync(to, from, ADDR_UNICAST); }
void dev_mc_unsync(net_device* to, net_device* from) { addr_unsync(to, from, ADDR_MULTICAST); }

void dev_addr_lists_flush(net_device* dev) {
  spin_guard guard(&hw_addrs_lock);
  netdev_hw_addr *ha, *next;
  list_for_each_entry_safe(ha, next, &hw_addrs, list) {
    if (ha->dev != dev) continue;
    list_del(&ha->list);
    kfree(ha);
  }
}

int dev_uc_count_of(net_device* dev, const u8* addr) {
  spin_guard guard(&hw_addrs_lock);
  netdev_hw_addr* ha = find(dev, addr, ADDR_UNICAST);
  return ha ? ha->refcount : 0;
}

int dev_mc_count_of(net_device* dev, const u8* addr) {
  spin_guard guard(&hw_addrs_lock);
  netdev_hw_addr* ha = find(dev, addr, ADDR_MULTICAST);
  return ha ? ha->refcount : 0;
}

namespace {

int addrs_of_type(net_device* dev, u8 type, u8* out, int max) {
  spin_guard guard(&hw_addrs_lock);
  int n = 0;
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &hw_addrs, list) {
    if (ha->dev != dev || ha->type != type) continue;
    if (n < max) memcpy(out + n * dev->addr_len, ha->addr, dev->addr_len);
    ++n;
  }
  return n;
}

}  // namespace

int netdev_mc_addrs(net_device* dev, u8* out, int max) { return addrs_of_type(dev, ADDR_MULTICAST, out, max); }
int netdev_uc_addrs(net_device* dev, u8* out, int max) { return addrs_of_type(dev, ADDR_UNICAST, out, max); }

}  // namespace zelvo
