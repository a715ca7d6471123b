// ethtool's view of device features: their names, the string tables of a
// driver, the 64-bit feature query and setting, the older one-feature
// switches and the flag word.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ethtool_internal.h"

namespace zelvo {

const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro", "tx-tcp-segmentation",
    "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp6-segmentation",
    "tx-fcoe-segmentation", "tx-gre-segmentation", "", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu",
    "rx-ntuple-filter", "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all",
};

namespace {

constexpr u32 FEATURE_BLOCKS = 2;
// Features no program may switch: vlan-challenged, tx-lockless, netns-local.
constexpr u64 NETIF_F_NEVER_CHANGE = 0x3400;
// Bits of the flag word: rx-vlan-hw-parse, tx-vlan-hw-insert, rx-lro,
// rx-ntuple-filter, rx-hashing.
constexpr u64 ETH_ALL_FLAGS = 0x18008180;

u64 feature_mask_of(u32 ethcmd) {
  switch (ethcmd) {
    case ETHTOOL_GTXCSUM: case ETHTOOL_STXCSUM: return 0x0200001A;
    case ETHTOOL_GRXCSUM: case ETHTOOL_SRXCSUM: return 0x20000000;
    case ETHTOOL_GSG: case ETHTOOL_SSG: return 0x1;
    case ETHTOOL_GTSO: case ETHTOOL_STSO: return 0x190000;
    case ETHTOOL_GUFO: case ETHTOOL_SUFO: return 0x20000;
    case ETHTOOL_GGSO: case ETHTOOL_SGSO: return 0x800;
    case ETHTOOL_GGRO: case ETHTOOL_SGRO: return 0x4000;
    default: return 0;
  }
}

// How many strings a set has: the feature names for set 4, else the
// driver's count (negative: none).
int sset_count(net_device* dev, u32 sset) {
  if (sset == ETH_SS_FEATURES) return NETDEV_FEATURE_COUNT;
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_sset_count || !ops->get_strings) return -EOPNOTSUPP;
  return ops->get_sset_count(dev, static_cast<int>(sset));
}

int get_strings(net_device* dev, u32 useraddr) {
  ethtool_gstrings gstrings;
  if (copy_from_user(&gstrings, useraddr, sizeof gstrings)) return -EFAULT;
  int n = sset_count(dev, gstrings.string_set);
  if (n < 0) return n;
  gstrings.len = static_cast<u32>(n);
  u8* data = static_cast<u8*>(kmalloc(gstrings.len * ETH_GSTRING_LEN + 1, GFP_USER));
  if (!data) return -ENOMEM;
  if (gstrings.string_set == ETH_SS_FEATURES) memcpy(data, netdev_features_strings, sizeof netdev_features_strings);
  else dev->ethtool_ops->get_strings(dev, gstrings.string_set, data);
  int err = 0;
  if (copy_to_user(useraddr, &gstrings, sizeof gstrings) ||
      copy_to_user(useraddr + sizeof gstrings, data, gstrings.len * ETH_GSTRING_LEN))
    err = -EFAULT;
  kfree(data);
  return err;
}

int get_sset_info(net_device* dev, u32 useraddr) {
  ethtool_sset_info info;
  if (copy_from_user(&info, useraddr, sizeof info)) return -EFAULT;
  u64 mask = static_cast<u64>(info.sset_mask_hi) << 32 | info.sset_mask_lo;
  if (!mask) return 0;
  u32 counts[64];
  int n = 0;
  u64 reply = 0;
  for (u32 i = 0; i < 64; ++i) {
    if (!(mask & (1ull << i))) continue;
    int count = sset_count(dev, i);
    if (count < 0) continue;
    reply |= 1ull << i;
    counts[n++] = static_cast<u32>(count);
  }
  info.cmd = ETHTOOL_GSSET_INFO;
  info.sset_mask_lo = static_cast<u32>(reply);
  info.sset_mask_hi = static_cast<u32>(reply >> 32);
  if (copy_to_user(useraddr, &info, sizeof info)) return -EFAULT;
  return copy_to_user(useraddr + sizeof info, counts, static_cast<u32>(n) * sizeof(u32)) ? -EFAULT : 0;
}

int get_features(net_device* dev, u32 useraddr) {
  u32 copy_size;
  if (get_user(copy_size, useraddr + 4)) return -EFAULT;
  if (copy_size > FEATURE_BLOCKS) copy_size = FEATURE_BLOCKS;
  ethtool_get_features_block blocks[FEATURE_BLOCKS];
  for (u32 i = 0; i < FEATURE_BLOCKS; ++i) {
    blocks[i].available = static_cast<u32>(dev->hw_features >> (32 * i));
    blocks[i].requested = static_cast<u32>(dev->wanted_features >> (32 * i));
    blocks[i].active = static_cast<u32>(dev->features >> (32 * i));
    blocks[i].never_changed = static_cast<u32>(NETIF_F_NEVER_CHANGE >> (32 * i));
  }
  u32 header[2] = {ETHTOOL_GFEATURES, FEATURE_BLOCKS};
  if (copy_to_user(useraddr, header, sizeof header)) return -EFAULT;
  return copy_to_user(useraddr + sizeof header, blocks, copy_size * sizeof blocks[0]) ? -EFAULT : 0;
}

// Result bits of a feature setting.
constexpr int SFEATURES_VALID_MASK_CHANGED = 1, SFEATURES_WANTED_ABSENT = 2;

int set_features(net_device* dev, u32 useraddr) {
  u32 header[2];
  if (copy_from_user(header, useraddr, sizeof header)) return -EFAULT;
  if (header[1] != FEATURE_BLOCKS) return -EINVAL;
  ethtool_set_features_block blocks[FEATURE_BLOCKS];
  if (copy_from_user(blocks, useraddr + sizeof header, sizeof blocks)) return -EFAULT;
  u64 valid = static_cast<u64>(blocks[1].valid) << 32 | blocks[0].valid;
  u64 wanted = static_cast<u64>(blocks[1].requested) << 32 | blocks[0].requested;
  if (valid & (NETIF_F_NEVER_CHANGE | ~((1ull << NETDEV_FEATURE_COUNT) - 1))) return -EINVAL;
  int ret = 0;
  if (valid & ~dev->hw_features) {
    valid &= dev->hw_features;
    ret |= SFEATURES_VALID_MASK_CHANGED;
  }
  dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
  __netdev_update_features(dev);
  if ((dev->wanted_features ^ dev->features) & valid) ret |= SFEATURES_WANTED_ABSENT;
  return ret;
}

int get_one_feature(net_device* dev, u32 ethcmd, u32 useraddr) {
  ethtool_value v = {ethcmd, (dev->features & feature_mask_of(ethcmd)) ? 1u : 0u};
  return copy_to_user(useraddr, &v, sizeof v) ? -EFAULT : 0;
}

int set_one_feature(net_device* dev, u32 ethcmd, u32 useraddr) {
  ethtool_value v;
  if (copy_from_user(&v, useraddr, sizeof v)) return -EFAULT;
  u64 mask = feature_mask_of(ethcmd) & dev->hw_features;
  if (!mask) return -EOPNOTSUPP;
  if (v.data) dev->wanted_features |= mask;
  else dev->wanted_features &= ~mask;
  __netdev_update_features(dev);
  return 0;
}

int set_flags(net_device* dev, u32 data) {
  if (data & ~ETH_ALL_FLAGS) return -EINVAL;
  u64 changed = (data ^ dev->features) & ETH_ALL_FLAGS;
  if (changed & ~dev->hw_features) return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
  dev->wanted_features = (dev->wanted_features & ~changed) | (data & changed);
  __netdev_update_features(dev);
  return 0;
}

}  // namespace

int ethtool_feature_command(net_device* dev, u32 ethcmd, u32 useraddr) {
  switch (ethcmd) {
    case ETHTOOL_GSTRINGS: return get_strings(dev, useraddr);
    case ETHTOOL_GSSET_INFO: return get_sset_info(dev, useraddr);
    case ETHTOOL_GFEATURES: return get_features(dev, useraddr);
    case ETHTOOL_SFEATURES: return set_features(dev, useraddr);
    case ETHTOOL_GTXCSUM: case ETHTOOL_GRXCSUM: case ETHTOOL_GSG: case ETHTOOL_GTSO: case ETHTOOL_GUFO:
    case ETHTOOL_GGSO: case ETHTOOL_GGRO:
      return get_one_feature(dev, ethcmd, useraddr);
    case ETHTOOL_STXCSUM: case ETHTOOL_SRXCSUM: case ETHTOOL_SSG: case ETHTOOL_STSO: case ETHTOOL_SUFO:
    case ETHTOOL_SGSO: case ETHTOOL_SGRO:
      return set_one_feature(dev, ethcmd, useraddr);
    case ETHTOOL_GFLAGS: {
      ethtool_value v = {ethcmd, static_cast<u32>(dev->features & ETH_ALL_FLAGS)};
      return copy_to_user(useraddr, &v, sizeof v) ? -EFAULT : 0;
    }
    case ETHTOOL_SFLAGS: {
      ethtool_value v;
      if (copy_from_user(&v, useraddr, sizeof v)) return -EFAULT;
      return set_flags(dev, v.data);
    }
    default:
      return -EOPNOTSUPP;
  }
}

}  // namespace zelvo
