// The interface-address ioctls of IPv4 (get and set address, peer,
// broadcast and netmask, and the flags of alias labels) and the family's
// part of the interface list.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

inline constexpr u32 SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916, SIOCGIFDSTADDR = 0x8917, SIOCSIFDSTADDR = 0x8918,
                     SIOCGIFBRDADDR = 0x8919, SIOCSIFBRDADDR = 0x891A, SIOCGIFNETMASK = 0x891B,
                     SIOCSIFNETMASK = 0x891C;

sockaddr_in* sin_of(ifreq* ifr) { return reinterpret_cast<sockaddr_in*>(&ifr->ifr_addr); }

bool bad_mask(u32 mask, u32 addr) {
  u32 hmask = ~be32_to_cpu(mask);
  if (addr & ~mask) return true;
  return (hmask & (hmask + 1)) != 0;
}

void mark_all_set(in_device* in_dev) { in_dev->cnf.state[0] = (1u << IPV4_DEVCONF_MAX) - 1; }

// Reinserts an address after a change; a failed insertion leaves it deleted.
int reinsert(in_device* in_dev, inet_ifaddr** ifap, inet_ifaddr* ifa, void (*change)(inet_ifaddr*, u32), u32 v) {
  __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
  change(ifa, v);
  return __inet_insert_ifa(ifa, nullptr, 0);
}

int set_address(net_device* dev, in_device* in_dev, inet_ifaddr** ifap, inet_ifaddr* ifa, ifreq* ifr,
                const char* colon_label) {
  u32 addr = sin_of(ifr)->sin_addr;
  if (inet_abc_len(addr) < 0) return -EINVAL;
  if (!ifa) {
    ifa = inet_alloc_ifa();
    if (!ifa) return -ENOBUFS;
    memcpy(ifa->ifa_label, colon_label ? ifr->ifr_name : dev->name, IFNAMSIZ);
    ifa->ifa_label[IFNAMSIZ - 1] = 0;
  } else {
    if (ifa->ifa_local == addr) return 0;
    __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
    ifa->ifa_broadcast = 0;
    ifa->ifa_scope = 0;
  }
  ifa->ifa_address = ifa->ifa_local = addr;
  if (!(dev->flags & IFF_POINTOPOINT)) {
    ifa->ifa_prefixlen = static_cast<u8>(inet_abc_len(addr));
    ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
    if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31) ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
  } else {
    ifa->ifa_prefixlen = 32;
    ifa->ifa_mask = inet_make_mask(32);
  }
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  if (!in_dev) {
    inet_free_ifa(ifa);
    return -ENOBUFS;
  }
  mark_all_set(in_dev);
  if (!ifa->ifa_dev) {
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
  }
  if (dev->flags & IFF_LOOPBACK || ipv4_is_loopback(addr)) {
    if (ipv4_is_loopback(addr)) ifa->ifa_scope = RT_SCOPE_HOST;
  }
  return __inet_insert_ifa(ifa, nullptr, 0);
}

int inet_gifconf(net_device* dev, u32 buf, int len) {
  in_device* in_dev = __in_dev_get_rtnl(dev);
  int done = 0;
  if (!in_dev) return 0;
  for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (!buf) {
      done += sizeof(ifreq);
      continue;
    }
    if (len < static_cast<int>(sizeof(ifreq))) break;
    ifreq ifr{};
    memcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
    sin_of(&ifr)->sin_family = AF_INET;
    sin_of(&ifr)->sin_addr = ifa->ifa_local;
    if (copy_to_user(buf + done, &ifr, sizeof ifr)) return -EFAULT;
    done += sizeof(ifreq);
    len -= sizeof(ifreq);
  }
  return done;
}

}  // namespace

void devinet_gifconf_register() { register_gifconf(AF_INET, inet_gifconf); }

int devinet_ioctl(net* n, u32 cmd, u32 arg) {
  ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof ifr)) return -EFAULT;
  ifr.ifr_name[IFNAMSIZ - 1] = 0;
  sockaddr_in sin_orig = *sin_of(&ifr);
  char* colon = strchr(ifr.ifr_name, ':');
  if (colon) *colon = 0;

  bool tryaddrmatch = false;
  switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
      tryaddrmatch = sin_orig.sin_family == AF_INET;
      memset(sin_of(&ifr), 0, sizeof(sockaddr_in));
      sin_of(&ifr)->sin_family = AF_INET;
      break;
    case SIOCSIFFLAGS:
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      if (sin_of(&ifr)->sin_family != AF_INET) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }

  rtnl_lock();
  int ret = 0;
  net_device* dev = __dev_get_by_name(n, ifr.ifr_name);
  if (!dev) {
    rtnl_unlock();
    return -ENODEV;
  }
  if (colon) *colon = ':';
  in_device* in_dev = __in_dev_get_rtnl(dev);
  inet_ifaddr** ifap = nullptr;
  inet_ifaddr* ifa = nullptr;
  if (in_dev) {
    if (tryaddrmatch) {
      for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
        if (!strcmp(ifr.ifr_name, ifa->ifa_label) && sin_orig.sin_addr == ifa->ifa_local) break;
    }
    if (!ifa) {
      for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
        if (!strcmp(ifr.ifr_name, ifa->ifa_label)) break;
    }
  }
  if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS) {
    rtnl_unlock();
    return -EADDRNOTAVAIL;
  }

  bool copy_back = false;
  switch (cmd) {
    case SIOCGIFADDR:
      sin_of(&ifr)->sin_addr = ifa->ifa_local;
      copy_back = true;
      break;
    case SIOCGIFBRDADDR:
      sin_of(&ifr)->sin_addr = ifa->ifa_broadcast;
      copy_back = true;
      break;
    case SIOCGIFDSTADDR:
      sin_of(&ifr)->sin_addr = ifa->ifa_address;
      copy_back = true;
      break;
    case SIOCGIFNETMASK:
      sin_of(&ifr)->sin_addr = ifa->ifa_mask;
      copy_back = true;
      break;
    case SIOCSIFFLAGS:
      if (colon) {
        ret = -EADDRNOTAVAIL;
        if (!ifa) break;
        ret = 0;
        if (!(ifr.ifr_flags & IFF_UP)) __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
        break;
      }
      ret = dev_change_flags(dev, static_cast<u16>(ifr.ifr_flags));
      break;
    case SIOCSIFADDR:
      ret = set_address(dev, in_dev, ifap, ifa, &ifr, colon);
      break;
    case SIOCSIFBRDADDR:
      if (ifa->ifa_broadcast != sin_of(&ifr)->sin_addr)
        ret = reinsert(in_dev, ifap, ifa, [](inet_ifaddr* a, u32 v) { a->ifa_broadcast = v; }, sin_of(&ifr)->sin_addr);
      break;
    case SIOCSIFDSTADDR: {
      u32 v = sin_of(&ifr)->sin_addr;
      if (ifa->ifa_address == v) break;
      if (inet_abc_len(v) < 0) {
        ret = -EINVAL;
        break;
      }
      ret = reinsert(in_dev, ifap, ifa, [](inet_ifaddr* a, u32 x) { a->ifa_address = x; }, v);
      break;
    }
    case SIOCSIFNETMASK: {
      u32 mask = sin_of(&ifr)->sin_addr;
      if (bad_mask(mask, 0)) {
        ret = -EINVAL;
        break;
      }
      if (ifa->ifa_mask == mask) break;
      __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
      u32 old_mask = ifa->ifa_mask;
      ifa->ifa_mask = mask;
      ifa->ifa_prefixlen = static_cast<u8>(inet_mask_len(mask));
      if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
          ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
        ifa->ifa_broadcast = ifa->ifa_local | ~mask;
      ret = __inet_insert_ifa(ifa, nullptr, 0);
      break;
    }
  }
  rtnl_unlock();
  if (copy_back && copy_to_user(arg, &ifr, sizeof ifr)) return -EFAULT;
  return ret;
}

}  // namespace zelvo
