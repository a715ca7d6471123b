// ethtool commands of receive classification and hashing (flow rules, the
// indirection table) and the driver's dump data: records whose size or
// trailing array the program chooses, checked before the driver sees them.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ethtool_internal.h"

namespace zelvo {

namespace {

// The flow record as programs pass it: the hash commands use its first 16
// bytes, the rule commands all of it with the rule locations behind.
struct rxnfc_record {
  ethtool_rxnfc info;
  u32 pad;
};
static_assert(sizeof(rxnfc_record) == 192);
constexpr u32 RXNFC_HASH_SIZE = 16;
constexpr u32 RULE_LOCS_OFFSET = 188;
constexpr u32 MAX_RULE_LOCS = 0x100000;

u32 rxnfc_size(u32 cmd) { return cmd == ETHTOOL_GRXFH || cmd == ETHTOOL_SRXFH ? RXNFC_HASH_SIZE : sizeof(rxnfc_record); }

int get_rxnfc(net_device* dev, u32 cmd, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_rxnfc) return -EOPNOTSUPP;
  rxnfc_record rec = {};
  u32 size = rxnfc_size(cmd);
  if (copy_from_user(&rec, useraddr, size)) return -EFAULT;
  u32* rule_buf = nullptr;
  u32 rule_cnt = 0;
  if (rec.info.cmd == ETHTOOL_GRXCLSRLALL && rec.info.rule_cnt) {
    rule_cnt = rec.info.rule_cnt;
    if (rule_cnt > MAX_RULE_LOCS) return -ENOMEM;
    rule_buf = static_cast<u32*>(kzalloc(rule_cnt * sizeof(u32), GFP_USER));
    if (!rule_buf) return -ENOMEM;
  }
  int ret = ops->get_rxnfc(dev, &rec.info, rule_buf);
  if (ret >= 0) {
    // No more locations go out than the program made room for, whatever
    // count the driver left in the record.
    if (rule_buf && rec.info.rule_cnt < rule_cnt) rule_cnt = rec.info.rule_cnt;
    ret = 0;
    if (copy_to_user(useraddr, &rec, size) ||
        (rule_buf && copy_to_user(useraddr + RULE_LOCS_OFFSET, rule_buf, rule_cnt * sizeof(u32))))
      ret = -EFAULT;
  }
  kfree(rule_buf);
  return ret;
}

int set_rxnfc(net_device* dev, u32 cmd, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->set_rxnfc) return -EOPNOTSUPP;
  rxnfc_record rec = {};
  u32 size = rxnfc_size(cmd);
  if (copy_from_user(&rec, useraddr, size)) return -EFAULT;
  int ret = ops->set_rxnfc(dev, &rec.info);
  if (ret) return ret;
  // An inserted rule tells where the driver put it.
  if (cmd == ETHTOOL_SRXCLSRLINS && copy_to_user(useraddr, &rec, size)) return -EFAULT;
  return 0;
}

// The indirection table record: command, size, then size entries.
constexpr u32 INDIR_SIZE_OFFSET = 4;
constexpr u32 INDIR_RING_OFFSET = 8;
constexpr u32 MAX_INDIR_SIZE = 0x40000000;

int get_rxfh_indir(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_rxfh_indir_size || !ops->get_rxfh_indir) return -EOPNOTSUPP;
  u32 dev_size = ops->get_rxfh_indir_size(dev);
  if (dev_size == 0) return -EOPNOTSUPP;
  u32 user_size;
  if (copy_from_user(&user_size, useraddr + INDIR_SIZE_OFFSET, sizeof user_size)) return -EFAULT;
  if (copy_to_user(useraddr + INDIR_SIZE_OFFSET, &dev_size, sizeof dev_size)) return -EFAULT;
  // A size of 0 asks only for the device's size.
  if (user_size < dev_size) return user_size == 0 ? 0 : -EINVAL;
  if (dev_size >= MAX_INDIR_SIZE) return -ENOMEM;
  auto* indir = static_cast<u32*>(kzalloc(dev_size * sizeof(u32), GFP_USER));
  if (!indir) return -ENOMEM;
  int ret = ops->get_rxfh_indir(dev, indir);
  if (!ret && copy_to_user(useraddr + INDIR_RING_OFFSET, indir, dev_size * sizeof(u32))) ret = -EFAULT;
  kfree(indir);
  return ret;
}

// Fills indir for a program's write: the default spread over the rings
// (user size 0) or the program's table, every entry a ring that exists.
int fill_rxfh_indir(u32* indir, u32 size, u32 user_size, u32 useraddr, u32 rings) {
  if (user_size == 0) {
    for (u32 i = 0; i < size; ++i) indir[i] = rings ? i % rings : 0;
    return 0;
  }
  if (copy_from_user(indir, useraddr + INDIR_RING_OFFSET, size * sizeof(u32))) return -EFAULT;
  for (u32 i = 0; i < size; ++i)
    if (indir[i] >= rings) return -EINVAL;
  return 0;
}

int set_rxfh_indir(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_rxfh_indir_size || !ops->set_rxfh_indir || !ops->get_rxnfc) return -EOPNOTSUPP;
  u32 dev_size = ops->get_rxfh_indir_size(dev);
  if (dev_size == 0) return -EOPNOTSUPP;
  u32 user_size;
  if (copy_from_user(&user_size, useraddr + INDIR_SIZE_OFFSET, sizeof user_size)) return -EFAULT;
  if (user_size != 0 && user_size != dev_size) return -EINVAL;
  if (dev_size >= MAX_INDIR_SIZE) return -ENOMEM;
  auto* indir = static_cast<u32*>(kzalloc(dev_size * sizeof(u32), GFP_USER));
  if (!indir) return -ENOMEM;
  ethtool_rxnfc rings = {};
  rings.cmd = ETHTOOL_GRXRINGS;
  int ret = ops->get_rxnfc(dev, &rings, nullptr);
  // A ring count beyond 32 bits leaves every entry valid.
  u32 ring_count = rings.data_hi ? 0xFFFFFFFFu : rings.data_lo;
  if (!ret) ret = fill_rxfh_indir(indir, dev_size, user_size, useraddr, ring_count);
  if (!ret) ret = ops->set_rxfh_indir(dev, indir);
  kfree(indir);
  return ret;
}

int get_dump_data(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_dump_data || !ops->get_dump_flag) return -EOPNOTSUPP;
  ethtool_dump dump;
  if (copy_from_user(&dump, useraddr, sizeof dump)) return -EFAULT;
  ethtool_dump tmp = {};
  tmp.cmd = ETHTOOL_GET_DUMP_FLAG;
  int ret = ops->get_dump_flag(dev, &tmp);
  if (ret) return ret;
  u32 len = tmp.len < dump.len ? tmp.len : dump.len;
  if (!len) return -EFAULT;
  // Large dumps need not be physically contiguous.
  bool small = tmp.len <= PAGE_SIZE;
  void* data = small ? kzalloc(tmp.len, GFP_USER) : vzalloc(tmp.len);
  if (!data) return -ENOMEM;
  ret = ops->get_dump_data(dev, &dump, data);
  // What goes out is bounded by what the driver and the program agreed
  // on, whatever length the driver wrote back into the header.
  if (!ret && (copy_to_user(useraddr, &dump, sizeof dump) || copy_to_user(useraddr + sizeof dump, data, len)))
    ret = -EFAULT;
  if (small) kfree(data);
  else vfree(data);
  return ret;
}

}  // namespace

int ethtool_rx_command(net_device* dev, u32 ethcmd, u32 useraddr) {
  switch (ethcmd) {
    case ETHTOOL_GRXFH: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT: case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
      return get_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_SRXFH: case ETHTOOL_SRXCLSRLDEL: case ETHTOOL_SRXCLSRLINS:
      return set_rxnfc(dev, ethcmd, useraddr);
    case ETHTOOL_GRXFHINDIR: return get_rxfh_indir(dev, useraddr);
    case ETHTOOL_SRXFHINDIR: return set_rxfh_indir(dev, useraddr);
    case ETHTOOL_GET_DUMP_DATA: return get_dump_data(dev, useraddr);
    default: return ethtool_feature_command(dev, ethcmd, useraddr);
  }
}

}  // namespace zelvo
