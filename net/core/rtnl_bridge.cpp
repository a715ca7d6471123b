// Forwarding-database and bridge-port messages (family 7 of routing
// netlink): the core checks the request, finds the device and hands it to
// the master's and/or the device's own operations as the flags select,
// then tells the listeners. The defaults drivers may plug in list a
// device's address lists and describe it as its own bridge port.
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/socket.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u8 NTF_SELF = 0x02, NTF_MASTER = 0x04;
constexpr u16 BRIDGE_FLAGS_MASTER = 1, BRIDGE_FLAGS_SELF = 2;
constexpr int IFLA_BRIDGE_FLAGS = 0, IFLA_BRIDGE_MODE = 1;

int nlmsg_populate_fdb_fill(sk_buff* skb, net_device* dev, const u8* addr, u32 portid, u32 seq, int type,
                            u16 flags) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), flags);
  if (!nlh) return -EMSGSIZE;
  auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
  ndm->ndm_family = AF_BRIDGE;
  ndm->ndm_pad1 = 0;
  ndm->ndm_pad2 = 0;
  ndm->ndm_flags = NTF_SELF;
  ndm->ndm_type = 0;
  ndm->ndm_ifindex = dev->ifindex;
  ndm->ndm_state = NUD_PERMANENT;
  if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  return nlmsg_end(skb, nlh);
}

void rtnl_fdb_notify(net_device* dev, const u8* addr, int type) {
  net* n = dev_net(dev);
  int err = -ENOBUFS;
  sk_buff* skb = nlmsg_new(NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(ETH_ALEN), GFP_ATOMIC);
  if (skb) {
    err = nlmsg_populate_fdb_fill(skb, dev, addr, 0, 0, type, NTF_SELF);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_NEIGH, err);
}

// The checks shared by adding and deleting an entry; the device, or null
// with *err set.
net_device* fdb_request(sk_buff* skb, nlmsghdr* nlh, nlattr** tb, const char* what, int* err) {
  *err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr);
  if (*err < 0) return nullptr;
  auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
  *err = -EINVAL;
  if (ndm->ndm_ifindex == 0) {
    printk(KERN_INFO "PF_BRIDGE: %s with invalid ifindex\n", what);
    return nullptr;
  }
  net_device* dev = __dev_get_by_index(sock_net(skb->sk), ndm->ndm_ifindex);
  if (!dev) {
    printk(KERN_INFO "PF_BRIDGE: %s with unknown ifindex\n", what);
    *err = -ENODEV;
    return nullptr;
  }
  if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
    printk(KERN_INFO "PF_BRIDGE: %s with invalid address\n", what);
    return nullptr;
  }
  if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[NDA_LLADDR])))) {
    printk(KERN_INFO "PF_BRIDGE: %s with invalid ether address\n", what);
    return nullptr;
  }
  *err = 0;
  return dev;
}

int rtnl_fdb_add(sk_buff* skb, nlmsghdr* nlh, void*) {
  nlattr* tb[NDA_MAX + 1];
  int err;
  net_device* dev = fdb_request(skb, nlh, tb, "RTM_NEWNEIGH", &err);
  if (!dev) return err;
  auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
  const auto* addr = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
  err = -EOPNOTSUPP;
  if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && (dev->priv_flags & IFF_BRIDGE_PORT)) {
    // A port whose master cannot take entries refuses rather than calling
    // an operation that is not there.
    net_device* master = dev->master;
    if (!master || !master->netdev_ops->ndo_fdb_add) return -EOPNOTSUPP;
    err = master->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, nlh->nlmsg_flags);
    if (err) return err;
    ndm->ndm_flags &= static_cast<u8>(~NTF_MASTER);
  }
  if ((ndm->ndm_flags & NTF_SELF) && dev->netdev_ops->ndo_fdb_add) {
    err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, nlh->nlmsg_flags);
    if (!err) {
      rtnl_fdb_notify(dev, addr, RTM_NEWNEIGH);
      ndm->ndm_flags &= static_cast<u8>(~NTF_SELF);
    }
  }
  return err;
}

int rtnl_fdb_del(sk_buff* skb, nlmsghdr* nlh, void*) {
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  nlattr* tb[NDA_MAX + 1];
  int err;
  net_device* dev = fdb_request(skb, nlh, tb, "RTM_DELNEIGH", &err);
  if (!dev) return err;
  auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
  const auto* addr = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
  err = -EOPNOTSUPP;
  if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && (dev->priv_flags & IFF_BRIDGE_PORT)) {
    net_device* master = dev->master;
    if (!master || !master->netdev_ops->ndo_fdb_del) return -EOPNOTSUPP;
    err = master->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr);
    if (err) return err;
    ndm->ndm_flags &= static_cast<u8>(~NTF_MASTER);
  }
  if ((ndm->ndm_flags & NTF_SELF) && dev->netdev_ops->ndo_fdb_del) {
    err = dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr);
    if (!err) {
      rtnl_fdb_notify(dev, addr, RTM_DELNEIGH);
      ndm->ndm_flags &= static_cast<u8>(~NTF_SELF);
    }
  }
  return err;
}

int rtnl_fdb_dump(sk_buff* skb, netlink_callback* cb) {
  int idx = 0;
  net_device* dev;
  for_each_netdev(sock_net(skb->sk), dev) {
    if (dev->priv_flags & IFF_BRIDGE_PORT) {
      net_device* master = dev->master;
      if (master && master->netdev_ops->ndo_fdb_dump) idx = master->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
    }
    if (dev->netdev_ops->ndo_fdb_dump) idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, idx);
  }
  cb->args[0] = idx;
  return static_cast<int>(skb->len);
}

// Emits the addresses of one list from the resumption index on; 0, or
// -EMSGSIZE when a message no longer fits.
int nlmsg_populate_fdb(sk_buff* skb, netlink_callback* cb, net_device* dev, int* idx, bool multicast) {
  constexpr int MAX_ADDRS = 64;
  u8 addrs[MAX_ADDRS * MAX_ADDR_LEN];
  int count = multicast ? netdev_mc_addrs(dev, addrs, MAX_ADDRS) : netdev_uc_addrs(dev, addrs, MAX_ADDRS);
  if (count > MAX_ADDRS) count = MAX_ADDRS;
  u32 portid = NETLINK_CB(cb->skb).portid;
  u32 seq = cb->nlh->nlmsg_seq;
  for (int i = 0; i < count; ++i, ++*idx) {
    if (*idx < cb->args[0]) continue;
    int err = nlmsg_populate_fdb_fill(skb, dev, addrs + i * dev->addr_len, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI);
    if (err < 0) return err;
  }
  return 0;
}

// The first item of type 0 inside the bridge attribute of a link request:
// the bridge flags. An item too short to hold them counts as absent.
nlattr* bridge_flags_item(nlmsghdr* nlh) {
  nlattr* outer = nlmsg_find_attr(nlh, sizeof(ifinfomsg), IFLA_AF_SPEC);
  if (!outer) return nullptr;
  nlattr* attr;
  int rem;
  nla_for_each_attr(attr, static_cast<nlattr*>(nla_data(outer)), nla_len(outer), rem) {
    if (nla_type(attr) == IFLA_BRIDGE_FLAGS) return nla_len(attr) >= static_cast<int>(sizeof(u16)) ? attr : nullptr;
  }
  return nullptr;
}

int rtnl_bridge_notify(net_device* dev, u16 flags) {
  net* n = dev_net(dev);
  sk_buff* skb = nlmsg_new(NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
                               nla_total_size(sizeof(u32)) * 3 + nla_total_size(sizeof(u8)) +
                               nla_total_size(sizeof(nlattr)) + nla_total_size(sizeof(u16)) * 2,
                           GFP_ATOMIC);
  int err = -ENOMEM;
  if (!skb) goto errout;
  if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
    net_device* master = dev->master;
    if (master && master->netdev_ops->ndo_bridge_getlink) {
      err = master->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
      if (err < 0) goto errout;
    }
  }
  if ((flags & BRIDGE_FLAGS_SELF) && dev->netdev_ops->ndo_bridge_getlink) {
    err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
    if (err < 0) goto errout;
  }
  rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
  return 0;
errout:
  WARN_ON(err == -EMSGSIZE);
  kfree_skb(skb);
  rtnl_set_sk_err(n, RTNLGRP_LINK, err);
  return err;
}

using bridge_op = int (*)(net_device* dev, nlmsghdr* nlh);

// Setting and deleting a bridge link: the master's operation for flags 0
// or with the master bit, the device's own for the self bit.
int rtnl_bridge_change(sk_buff* skb, nlmsghdr* nlh, bridge_op net_device_ops::*op) {
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(ifinfomsg))) return -EINVAL;
  auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
  if (ifm->ifi_family != AF_BRIDGE) return -EPFNOSUPPORT;
  net_device* dev = __dev_get_by_index(sock_net(skb->sk), ifm->ifi_index);
  if (!dev) {
    printk(KERN_INFO "PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
    return -ENODEV;
  }
  nlattr* item = bridge_flags_item(nlh);
  u16 flags = 0;
  if (item) memcpy(&flags, nla_data(item), sizeof flags);
  u16 oflags = flags;
  int err = 0;
  if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
    net_device* master = dev->master;
    if (!master || !(master->netdev_ops->*op)) return -EOPNOTSUPP;
    err = (master->netdev_ops->*op)(dev, nlh);
    if (err) return err;
    flags &= static_cast<u16>(~BRIDGE_FLAGS_MASTER);
  }
  if (flags & BRIDGE_FLAGS_SELF) {
    err = dev->netdev_ops->*op ? (dev->netdev_ops->*op)(dev, nlh) : -EOPNOTSUPP;
    if (!err) flags &= static_cast<u16>(~BRIDGE_FLAGS_SELF);
  }
  if (item) memcpy(nla_data(item), &flags, sizeof flags);
  return err ? err : rtnl_bridge_notify(dev, oflags);
}

int rtnl_bridge_setlink(sk_buff* skb, nlmsghdr* nlh, void*) {
  return rtnl_bridge_change(skb, nlh, &net_device_ops::ndo_bridge_setlink);
}

int rtnl_bridge_dellink(sk_buff* skb, nlmsghdr* nlh, void*) {
  return rtnl_bridge_change(skb, nlh, &net_device_ops::ndo_bridge_dellink);
}

int rtnl_bridge_getlink(sk_buff* skb, netlink_callback* cb) {
  // The filter is read only when the attribute holds all of its 4 bytes.
  u32 filter_mask = 0;
  nlattr* extfilt = nlmsg_find_attr(cb->nlh, sizeof(u32), IFLA_EXT_MASK);
  if (extfilt && nla_len(extfilt) >= static_cast<int>(sizeof(u32))) filter_mask = nla_get_u32(extfilt);
  u32 portid = NETLINK_CB(cb->skb).portid;
  u32 seq = cb->nlh->nlmsg_seq;
  int idx = 0;
  net_device* dev;
  for_each_netdev(sock_net(skb->sk), dev) {
    net_device* master = dev->master;
    if (master && master->netdev_ops->ndo_bridge_getlink) {
      if (idx >= cb->args[0] && master->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0) break;
      idx++;
    }
    if (dev->netdev_ops->ndo_bridge_getlink) {
      if (idx >= cb->args[0] && dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0) break;
      idx++;
    }
  }
  cb->args[0] = idx;
  return static_cast<int>(skb->len);
}

}  // namespace

int ndo_dflt_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, int idx) {
  if (!nlmsg_populate_fdb(skb, cb, dev, &idx, false)) nlmsg_populate_fdb(skb, cb, dev, &idx, true);
  return idx;
}

int ndo_dflt_bridge_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u16 mode) {
  u8 operstate = netif_running(dev) ? dev->operstate : static_cast<u8>(IF_OPER_DOWN);
  net_device* master = dev->master;
  nlmsghdr* nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(ifinfomsg), NLM_F_MULTI);
  if (!nlh) return -EMSGSIZE;
  auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
  ifm->ifi_family = AF_BRIDGE;
  ifm->__ifi_pad = 0;
  ifm->ifi_type = dev->type;
  ifm->ifi_index = dev->ifindex;
  ifm->ifi_flags = dev_get_flags(dev);
  ifm->ifi_change = 0;
  nlattr* nest;
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
      nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
      (master && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(master->ifindex))) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
      (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev->iflink))))
    goto nla_put_failure;
  nest = nla_nest_start(skb, IFLA_AF_SPEC);
  if (!nest) goto nla_put_failure;
  if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) || nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
    nla_nest_cancel(skb, nest);
    goto nla_put_failure;
  }
  nla_nest_end(skb, nest);
  return nlmsg_end(skb, nlh);
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void rtnl_bridge_init() {
  rtnl_register(AF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
  rtnl_register(AF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
  rtnl_register(AF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
  rtnl_register(AF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
  rtnl_register(AF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
  rtnl_register(AF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}

}  // namespace zelvo
