// ethtool through the interface ioctl: the commands a device's ethtool
// operations answer; the link state (0x0A) and driver information (0x03)
// are answered here.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/net_mii.h>
#include <zelvo/netdevice.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 ETHTOOL_GSET = 0x01;
constexpr u32 ETHTOOL_GDRVINFO = 0x03;
constexpr u32 ETHTOOL_NWAY_RST = 0x07;
constexpr u32 ETHTOOL_GLINK = 0x0A;

struct ethtool_value {
  u32 cmd;
  u32 data;
};

}  // namespace

u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int dev_ethtool(net* n, ifreq* ifr) {
  net_device* dev = __dev_get_by_name(n, ifr->ifr_name);
  if (!dev || !netif_device_present(dev)) return -ENODEV;
  u32 useraddr = ifr->ifr_data;
  u32 ethcmd;
  if (copy_from_user(&ethcmd, useraddr, sizeof ethcmd)) return -EFAULT;
  switch (ethcmd) {
    case ETHTOOL_GLINK: {
      if (!dev->ethtool_ops || !dev->ethtool_ops->get_link) return -EOPNOTSUPP;
      ethtool_value edata = {ETHTOOL_GLINK, netif_running(dev) && dev->ethtool_ops->get_link(dev)};
      return copy_to_user(useraddr, &edata, sizeof edata) ? -EFAULT : 0;
    }
    case ETHTOOL_GDRVINFO: {
      ethtool_drvinfo info = {};
      info.cmd = ETHTOOL_GDRVINFO;
      if (dev->ethtool_ops && dev->ethtool_ops->get_drvinfo) dev->ethtool_ops->get_drvinfo(dev, &info);
      else return -EOPNOTSUPP;
      return copy_to_user(useraddr, &info, sizeof info) ? -EFAULT : 0;
    }
    case ETHTOOL_GSET: {
      if (!dev->ethtool_ops || !dev->ethtool_ops->get_settings) return -EOPNOTSUPP;
      ethtool_cmd cmd = {};
      cmd.cmd = ETHTOOL_GSET;
      int err = dev->ethtool_ops->get_settings(dev, &cmd);
      if (err < 0) return err;
      return copy_to_user(useraddr, &cmd, sizeof cmd) ? -EFAULT : 0;
    }
    case ETHTOOL_NWAY_RST:
      if (!dev->ethtool_ops || !dev->ethtool_ops->nway_reset) return -EOPNOTSUPP;
      return dev->ethtool_ops->nway_reset(dev);
    default:
      return -EOPNOTSUPP;
  }
}

}  // namespace zelvo
