// The link-layer multicast and unicast address lists of devices: each
// address is counted by its users, and a change refreshes the device's
// receive filter. The lists live here rather than in the device record.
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

int addr_add(net_device* dev, const u8* addr, u8 type) {
  {
    spin_guard guard(&hw_addrs_lock);
    if (netdev_hw_addr* ha = find(dev, addr, type)) {
      ha->refcount++;
      return 0;
    }
  }
  auto* ha = static_cast<netdev_hw_addr*>(kzalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
  if (!ha) return -ENOMEM;
  ha->dev = dev;
  ha->type = type;
  ha->refcount = 1;
  memcpy(ha->addr, addr, dev->addr_len);
  {
    spin_guard guard(&hw_addrs_lock);
    list_add_tail(&ha->list, &hw_addrs);
  }
  refresh_rx_mode(dev);
  return 0;
}

int addr_del(net_device* dev, const u8* addr, u8 type) {
  netdev_hw_addr* gone = nullptr;
  {
    spin_guard guard(&hw_addrs_lock);
    netdev_hw_addr* ha = find(dev, addr, type);
    if (!ha) return -ENOENT;
    if (--ha->refcount == 0) {
      list_del(&ha->list);
      gone = ha;
    }
  }
  if (gone) {
    kfree(gone);
    refresh_rx_mode(dev);
  }
  return 0;
}

}  // namespace

int dev_mc_add(net_device* dev, const u8* addr) { return addr_add(dev, addr, ADDR_MULTICAST); }
int dev_mc_del(net_device* dev, const u8* addr) { return addr_del(dev, addr, ADDR_MULTICAST); }
int dev_uc_add(net_device* dev, const u8* addr) { return addr_add(dev, addr, ADDR_UNICAST); }
int dev_uc_del(net_device* dev, const u8* addr) { return addr_del(dev, addr, ADDR_UNICAST); }

int dev_mc_count_of(net_device* dev, const u8* addr) {
  spin_guard guard(&hw_addrs_lock);
  netdev_hw_addr* ha = find(dev, addr, ADDR_MULTICAST);
  return ha ? ha->refcount : 0;
}

int netdev_mc_addrs(net_device* dev, u8* out, int max) {
  spin_guard guard(&hw_addrs_lock);
  int n = 0;
  netdev_hw_addr* ha;
  list_for_each_entry(ha, &hw_addrs, list) {
    if (ha->dev != dev || ha->type != ADDR_MULTICAST) continue;
    if (n < max) memcpy(out + n * dev->addr_len, ha->addr, dev->addr_len);
    ++n;
  }
  return n;
}

}  // namespace zelvo
