// The ARP ioctls: reading, setting and deleting neighbour entries and
// proxy entries of the ARP table by hand, as "arp -s" and "arp -d" do.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 sin_addr_of(const sockaddr& sa) { return reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr; }

// Sets "proxy_arp" of the device, or of "all" without one.
int arp_req_set_proxy(net_device* dev, int on) {
  if (!dev) {
    ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_PROXY_ARP, on);
    return 0;
  }
  in_device* in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -ENXIO;
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_PROXY_ARP, on);
  return 0;
}

int arp_req_set_public(net* n, arpreq* r, net_device* dev) {
  const u32 ip = sin_addr_of(r->arp_pa);
  const u32 mask = sin_addr_of(r->arp_netmask);
  if (mask && mask != 0xFFFFFFFF) return -EINVAL;
  if (!dev && (r->arp_flags & ATF_COM)) {
    rcu_read_lock();
    dev = dev_getbyhwaddr_rcu(n, r->arp_ha.sa_family, reinterpret_cast<const u8*>(r->arp_ha.sa_data));
    rcu_read_unlock();
    if (!dev) return -ENODEV;
  }
  if (mask) return pneigh_lookup(&arp_tbl, &ip, dev, true) ? 0 : -ENOBUFS;
  return arp_req_set_proxy(dev, 1);
}

// The device a route to ip leaves by, for requests that name none.
int device_by_route(net* n, u32 ip, net_device** dev) {
  flow_key fl4;
  flowi4_init_output(&fl4, 0, 0, RTO_ONLINK, RT_SCOPE_UNIVERSE, 0, 0, ip, 0, 0, 0);
  ipv4_route* rt = ip_route_output_key(n, &fl4);
  if (IS_ERR(rt)) return static_cast<int>(PTR_ERR(rt));
  *dev = rt->dst.dev;
  ip_rt_put(rt);
  return *dev ? 0 : -EINVAL;
}

int arp_req_set(net* n, arpreq* r, net_device* dev) {
  if (r->arp_flags & ATF_PUBL) return arp_req_set_public(n, r, dev);
  const u32 ip = sin_addr_of(r->arp_pa);
  if (r->arp_flags & ATF_PERM) r->arp_flags |= ATF_COM;
  if (!dev) {
    int err = device_by_route(n, ip, &dev);
    if (err) return err;
  }
  if (r->arp_ha.sa_family != dev->type) return -EINVAL;
  neighbour* neigh = __ipv4_neigh_lookup_create(dev, ip);
  if (IS_ERR_OR_NULL(neigh)) return neigh ? static_cast<int>(PTR_ERR(neigh)) : -ENOBUFS;
  const u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
  const u8* lladdr = (r->arp_flags & ATF_COM) ? reinterpret_cast<const u8*>(r->arp_ha.sa_data) : nullptr;
  int err = neigh_update(neigh, lladdr, state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(neigh);
  return err;
}

u32 arp_state_to_flags(const neighbour* neigh) {
  if (neigh->nud_state & NUD_PERMANENT) return ATF_PERM | ATF_COM;
  if (neigh->nud_state & NUD_VALID) return ATF_COM;
  return 0;
}

int arp_req_get(arpreq* r, net_device* dev) {
  const u32 ip = sin_addr_of(r->arp_pa);
  neighbour* neigh = neigh_lookup(&arp_tbl, &ip, dev);
  if (!neigh) return -ENXIO;
  _raw_read_lock_bh(&neigh->lock);
  memcpy(r->arp_ha.sa_data, neigh->ha, dev->addr_len < 14 ? dev->addr_len : 14);
  r->arp_flags = arp_state_to_flags(neigh);
  _raw_read_unlock_bh(&neigh->lock);
  r->arp_ha.sa_family = dev->type;
  memcpy(r->arp_dev, dev->name, sizeof r->arp_dev);
  neigh_release(neigh);
  return 0;
}

int arp_req_delete_public(net* n, arpreq* r, net_device* dev) {
  const u32 ip = sin_addr_of(r->arp_pa);
  const u32 mask = sin_addr_of(r->arp_netmask);
  if (mask == 0xFFFFFFFF) return pneigh_delete(&arp_tbl, &ip, dev);
  if (mask) return -EINVAL;
  return arp_req_set_proxy(dev, 0);
}

int arp_req_delete(net* n, arpreq* r, net_device* dev) {
  if (r->arp_flags & ATF_PUBL) return arp_req_delete_public(n, r, dev);
  const u32 ip = sin_addr_of(r->arp_pa);
  if (!dev) {
    int err = device_by_route(n, ip, &dev);
    if (err) return err;
  }
  return arp_invalidate(dev, ip);
}

// Checks the request and runs it under RTNL with its device, if named.
int arp_ioctl_locked(net* n, u32 cmd, arpreq* r) {
  net_device* dev = nullptr;
  if (r->arp_dev[0]) {
    dev = __dev_get_by_name(n, r->arp_dev);
    if (!dev) return -ENODEV;
    if (!r->arp_ha.sa_family) r->arp_ha.sa_family = dev->type;
    if ((r->arp_flags & ATF_COM) && r->arp_ha.sa_family != dev->type) return -EINVAL;
  } else if (cmd == SIOCGARP) {
    return -ENODEV;
  }
  switch (cmd) {
    case SIOCDARP:
      return arp_req_delete(n, r, dev);
    case SIOCSARP:
      return arp_req_set(n, r, dev);
    default:
      return arp_req_get(r, dev);
  }
}

}  // namespace

int arp_ioctl(net* n, u32 cmd, u32 arg) {
  switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      break;
    case SIOCGARP:
      break;
    default:
      return -EINVAL;
  }
  arpreq r;
  if (copy_from_user(&r, arg, sizeof r)) return -EFAULT;
  r.arp_dev[sizeof r.arp_dev - 1] = 0;  // the name is read as a string
  if (r.arp_pa.sa_family != AF_INET) return -EPFNOSUPPORT;
  if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB))) return -EINVAL;
  if (!(r.arp_flags & ATF_NETMASK)) reinterpret_cast<sockaddr_in*>(&r.arp_netmask)->sin_addr = 0xFFFFFFFF;
  rtnl_lock();
  int err = arp_ioctl_locked(n, cmd, &r);
  rtnl_unlock();
  if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof r)) err = -EFAULT;
  return err;
}

}  // namespace zelvo
