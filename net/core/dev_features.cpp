// The features a device uses: what the driver offers as changeable, what
// the user wants of those, fixed up so that no feature is on without the
// ones it depends on, and handed to the driver when they change.
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>

namespace zelvo {

namespace {

constexpr u64 ALL_CSUM = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;

u64 netdev_fix_features(const net_device* dev, u64 features) {
  if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
    printk(KERN_WARNING "%s: mixed HW and IP checksum settings.\n", dev->name);
    features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  }
  // Scatter-gather needs the device to checksum what it gathers, and the
  // segmentation offloads need scatter-gather.
  if ((features & NETIF_F_SG) && !(features & ALL_CSUM)) features &= ~NETIF_F_SG;
  if (!(features & NETIF_F_SG)) features &= ~NETIF_F_ALL_TSO;
  if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN) features &= ~NETIF_F_TSO_ECN;
  if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG)) features &= ~NETIF_F_GSO;
  if (features & NETIF_F_UFO) {
    bool csum = (features & NETIF_F_HW_CSUM) ||
                (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) == (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    if (!csum || !(features & NETIF_F_SG)) features &= ~NETIF_F_UFO;
  }
  return features;
}

}  // namespace

int __netdev_update_features(net_device* dev) {
  ASSERT_RTNL();
  u64 features = (dev->features & ~dev->hw_features) | dev->wanted_features;
  const net_device_ops* ops = dev->netdev_ops;
  if (ops && ops->ndo_fix_features) features = ops->ndo_fix_features(dev, features);
  features = netdev_fix_features(dev, features);
  if (dev->features == features) return 0;
  int err = ops && ops->ndo_set_features ? ops->ndo_set_features(dev, features) : 0;
  if (err < 0) {
    printk(KERN_ERR "%s: set_features() failed (%d); wanted %#llx, left %#llx\n", dev->name, err,
           static_cast<unsigned long long>(features), static_cast<unsigned long long>(dev->features));
    return -1;
  }
  if (!err) dev->features = features;
  return 1;
}

u64 netdev_increment_features(u64 all, u64 one, u64 mask) {
  // Features one lower device brings to the whole, and features the whole
  // keeps only while every lower device has them.
  constexpr u64 one_for_all = NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED |
                              (0x1Full << 16);
  constexpr u64 all_for_all = ~(NETIF_F_FSO | NETIF_F_NOCACHE_COPY);
  if (mask & NETIF_F_HW_CSUM) mask |= ALL_CSUM;
  mask |= NETIF_F_VLAN_CHALLENGED;
  all |= one & (one_for_all | ALL_CSUM) & mask;
  all &= one | all_for_all;
  if (all & NETIF_F_HW_CSUM) all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  return all;
}

void netdev_update_features(net_device* dev) {
  if (__netdev_update_features(dev)) netdev_features_change(dev);
}

void netdev_change_features(net_device* dev) {
  __netdev_update_features(dev);
  netdev_features_change(dev);
}

}  // namespace zelvo
