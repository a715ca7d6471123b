// Interface ioctls: queries answered from the device record, settings
// applied under the routing lock, driver ioctls, and the interface list.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/net_namespace.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

gifconf_func_t gifconf_list[NPROTO];

int dev_ifname(net* n, u32 arg) {
  ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof ifr)) return -EFAULT;
  if (netdev_get_name(n, ifr.ifr_name, ifr.ifr_ivalue)) return -ENODEV;
  if (copy_to_user(arg, &ifr, sizeof ifr)) return -EFAULT;
  return 0;
}

int dev_ifconf(net* n, u32 arg) {
  ifconf ifc;
  if (copy_from_user(&ifc, arg, sizeof ifc)) return -EFAULT;
  int total = 0;
  net_device* dev;
  for_each_netdev(n, dev) {
    for (int i = 0; i < NPROTO; i++) {
      if (!gifconf_list[i]) continue;
      int done = ifc.ifc_buf ? gifconf_list[i](dev, ifc.ifc_buf + static_cast<u32>(total), ifc.ifc_len - total)
                             : gifconf_list[i](dev, 0, 0);
      if (done < 0) return -EFAULT;
      total += done;
    }
  }
  ifc.ifc_len = total;
  return copy_to_user(arg, &ifc, sizeof ifc) ? -EFAULT : 0;
}

// The queries: answered from the device record.
int dev_ifsioc_locked(net* n, ifreq* ifr, u32 cmd) {
  read_lock(&dev_base_lock);
  net_device* dev = __dev_get_by_name(n, ifr->ifr_name);
  int err = 0;
  if (!dev) {
    err = -ENODEV;
  } else {
    switch (cmd) {
      case SIOCGIFFLAGS: ifr->ifr_flags = static_cast<s16>(dev_get_flags(dev)); break;
      case SIOCGIFMETRIC: ifr->ifr_ivalue = 0; break;
      case SIOCGIFMTU: ifr->ifr_ivalue = static_cast<s32>(dev->mtu); break;
      case SIOCGIFHWADDR:
        if (!dev->addr_len) memset(ifr->ifr_addr.sa_data, 0, sizeof ifr->ifr_addr.sa_data);
        else memcpy(ifr->ifr_addr.sa_data, dev->dev_addr, dev->addr_len < 14 ? dev->addr_len : 14u);
        ifr->ifr_addr.sa_family = dev->type;
        break;
      case SIOCGIFSLAVE: err = -EINVAL; break;
      case SIOCGIFMAP:
        ifr->ifr_map = {};
        ifr->ifr_map.mem_start = static_cast<u32>(dev->mem_start);
        ifr->ifr_map.mem_end = static_cast<u32>(dev->mem_end);
        ifr->ifr_map.base_addr = static_cast<u16>(dev->base_addr);
        ifr->ifr_map.irq = static_cast<u8>(dev->irq);
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        break;
      case SIOCGIFINDEX: ifr->ifr_ivalue = dev->ifindex; break;
      case SIOCGIFTXQLEN: ifr->ifr_ivalue = static_cast<s32>(dev->tx_queue_len); break;
      default: err = -EINVAL; break;
    }
  }
  read_unlock(&dev_base_lock);
  return err;
}

// Adds or drops one global reference on a multicast link address taken
// from the request's address data; an address longer than that data would
// be read past the request, so such devices are refused.
int multicast_ioctl(net_device* dev, ifreq* ifr, u32 cmd) {
  if (dev->addr_len > sizeof ifr->ifr_addr.sa_data) return -EINVAL;
  const u8* addr = reinterpret_cast<const u8*>(ifr->ifr_addr.sa_data);
  return cmd == SIOCADDMULTI ? dev_mc_add_global(dev, addr) : dev_mc_del_global(dev, addr);
}

// The settings, under the routing lock.
int dev_ifsioc(net* n, ifreq* ifr, u32 cmd) {
  net_device* dev = __dev_get_by_name(n, ifr->ifr_name);
  if (!dev) return -ENODEV;
  const net_device_ops* ops = dev->netdev_ops;
  switch (cmd) {
    case SIOCSIFFLAGS: return dev_change_flags(dev, static_cast<u32>(static_cast<s32>(ifr->ifr_flags)));
    case SIOCSIFMETRIC: return -EOPNOTSUPP;
    case SIOCSIFMTU: return dev_set_mtu(dev, ifr->ifr_ivalue);
    case SIOCSIFHWADDR:
      // The address must fit the request's socket address.
      if (dev->addr_len > sizeof ifr->ifr_addr.sa_data) return -EINVAL;
      return dev_set_mac_address(dev, reinterpret_cast<u8*>(ifr->ifr_addr.sa_data), ifr->ifr_addr.sa_family);
    case SIOCSIFHWBROADCAST:
      if (ifr->ifr_addr.sa_family != dev->type) return -EINVAL;
      memcpy(dev->broadcast, ifr->ifr_addr.sa_data, dev->addr_len < 14 ? dev->addr_len : 14u);
      call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
      return 0;
    case SIOCSIFMAP:
      if (!ops->ndo_set_config) return -EOPNOTSUPP;
      if (!netif_device_present(dev)) return -ENODEV;
      return ops->ndo_set_config(dev, &ifr->ifr_map);
    case SIOCADDMULTI:
    case SIOCDELMULTI:
      if (!ops->ndo_set_rx_mode || ifr->ifr_addr.sa_family != AF_UNSPEC) return -EINVAL;
      if (!netif_device_present(dev)) return -ENODEV;
      return multicast_ioctl(dev, ifr, cmd);
    case SIOCSIFTXQLEN:
      if (ifr->ifr_ivalue < 0) return -EINVAL;
      dev->tx_queue_len = static_cast<u32>(ifr->ifr_ivalue);
      return 0;
    case SIOCSIFNAME:
      ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
      return dev_change_name(dev, ifr->ifr_newname);
    case SIOCSHWTSTAMP: {
      s32 cfg[3];
      if (copy_from_user(cfg, ifr->ifr_data, sizeof cfg)) return -EFAULT;
      if (cfg[0]) return -EINVAL;
      if (static_cast<u32>(cfg[1]) > 2 || static_cast<u32>(cfg[2]) > 14) return -ERANGE;
      [[fallthrough]];
    }
    default:
      if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || cmd == SIOCBONDENSLAVE ||
          (cmd >= SIOCBONDENSLAVE && cmd <= SIOCBONDCHANGEACTIVE) || cmd == SIOCGMIIPHY || cmd == SIOCGMIIREG ||
          cmd == SIOCSMIIREG || cmd == SIOCBRADDIF || cmd == SIOCBRDELIF || cmd == SIOCSHWTSTAMP || cmd == SIOCWANDEV) {
        if (!ops->ndo_do_ioctl) return -EOPNOTSUPP;
        if (!netif_device_present(dev)) return -ENODEV;
        return ops->ndo_do_ioctl(dev, ifr, static_cast<int>(cmd));
      }
      return -EINVAL;
  }
}

void dev_load(net* n, const char* name) {
  if (dev_get_by_name_exists(n, name)) return;
  if (capable(CAP_NET_ADMIN) && !request_module("netdev-%s", name)) return;
  if (capable(CAP_SYS_MODULE) && !request_module("%s", name))
    printk(KERN_WARNING "Loading kernel module for a network device with CAP_SYS_MODULE (deprecated).  Use "
           "CAP_NET_ADMIN and alias netdev-%s instead.\n", name);
}

enum class copy_back { none, colon, plain };

// Runs one command on the request; the lock and the rights are the caller's.
int run_locked(net* n, ifreq* ifr, u32 cmd, bool query) {
  if (query) return dev_ifsioc_locked(n, ifr, cmd);
  rtnl_lock();
  int ret = cmd == SIOCETHTOOL ? dev_ethtool(n, ifr) : dev_ifsioc(n, ifr, cmd);
  rtnl_unlock();
  return ret;
}

}  // namespace

bool dev_get_by_name_exists(net* n, const char* name) {
  read_lock(&dev_base_lock);
  bool found = __dev_get_by_name(n, name) != nullptr;
  read_unlock(&dev_base_lock);
  return found;
}

int register_gifconf(u32 family, gifconf_func_t gifconf) {
  if (family >= NPROTO) return -EINVAL;
  gifconf_list[family] = gifconf;
  return 0;
}

s32 dev_ioctl(net* n, u32 cmd, u32 arg) {
  if (cmd == SIOCGIFCONF) {
    rtnl_lock();
    int ret = dev_ifconf(n, arg);
    rtnl_unlock();
    return ret;
  }
  if (cmd == SIOCGIFNAME) return dev_ifname(n, arg);
  if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST) return -EOPNOTSUPP;
  ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof ifr)) return -EFAULT;
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  char* colon = strchr(ifr.ifr_name, ':');
  if (colon) *colon = 0;

  bool query = false;
  bool need_admin = false;
  copy_back back = copy_back::none;
  switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
    case SIOCGIFSLAVE:
    case SIOCGIFMAP:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
      query = true;
      back = copy_back::colon;
      break;
    case SIOCETHTOOL:
      back = copy_back::colon;
      break;
    case SIOCSIFTXQLEN:
    case SIOCSIFMAP:
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case 0x8991:
    case 0x8992:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
    case SIOCSHWTSTAMP:
      need_admin = true;
      break;
    case 0x8993:
    case SIOCBONDINFOQUERY:
      break;
    case SIOCSIFNAME:
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
      need_admin = true;
      back = copy_back::colon;
      break;
    default:
      if (cmd == SIOCWANDEV || (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)) {
        back = copy_back::plain;
        break;
      }
      return -ENOTTY;
  }
  if (need_admin && !capable(CAP_NET_ADMIN)) return -EPERM;
  dev_load(n, ifr.ifr_name);
  int ret = run_locked(n, &ifr, cmd, query);
  if (ret || back == copy_back::none) return ret;
  if (colon && back == copy_back::colon) *colon = ':';
  if (copy_to_user(arg, &ifr, sizeof ifr)) return -EFAULT;
  return 0;
}

}  // namespace zelvo
