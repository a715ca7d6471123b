// The IPv4 state of devices: `in_device` records that come and go with
// their devices, the address lists with primary and secondary addresses,
// the hash of local addresses, the address queries of routing, and the
// device events: "lo" gets its 127.0.0.1 when it comes up, renamed devices
// relabel their addresses, and neighbours hear of the addresses by
// gratuitous ARP when asked.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/net_util.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "devinet_internal.h"

namespace zelvo {

hlist_head inet_addr_lst[IN4_ADDR_HSIZE];
blocking_notifier_head inetaddr_chain;

u32 inet_addr_hash(u32 addr) { return (addr * 0x9E370001u) >> 24; }

namespace {

constexpr int DEVCONF_DEFAULTS[IPV4_DEVCONF_MAX] = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

spinlock inet_addr_hash_lock;

void inet_hash_insert(inet_ifaddr* ifa) {
  spin_guard_bh g(&inet_addr_hash_lock);
  hlist_add_head(&ifa->hash, &inet_addr_lst[inet_addr_hash(ifa->ifa_local)]);
}

void inet_hash_remove(inet_ifaddr* ifa) {
  spin_guard_bh g(&inet_addr_hash_lock);
  hlist_del_init(&ifa->hash);
}

void inet_rcu_free_ifa(rcu_head* head) {
  inet_ifaddr* ifa = container_of(head, inet_ifaddr, rcu_head);
  if (ifa->ifa_dev) in_dev_put(ifa->ifa_dev);
  kfree(ifa);
}

void announce(int event, inet_ifaddr* ifa, nlmsghdr* nlh, u32 portid) {
  rtmsg_ifa(event == NETDEV_UP ? RTM_NEWADDR : RTM_DELADDR, ifa, nlh, portid);
  blocking_notifier_call_chain(&inetaddr_chain, event, ifa);
}

in_device* inetdev_init(net_device* dev) {
  ASSERT_RTNL();
  auto* in_dev = static_cast<in_device*>(kzalloc(sizeof(in_device), GFP_KERNEL));
  if (!in_dev) return nullptr;
  memcpy(&in_dev->cnf, &ipv4_devconf_dflt, sizeof(in_dev->cnf));
  in_dev->cnf.sysctl = nullptr;
  in_dev->cnf.state[0] = 0;
  in_dev->dev = dev;
  // A device that forwards from the start must not merge received packets.
  if (ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING)) dev_disable_lro(dev);
  dev_hold(dev);
  atomic_set(&in_dev->refcnt, 1);
  ip_mc_init_dev(in_dev);
  devinet_sysctl_register(in_dev);
  __atomic_store_n(&dev->ip_ptr, in_dev, __ATOMIC_RELEASE);
  if (dev->flags & IFF_UP) ip_mc_up(in_dev);
  return in_dev;
}

void in_dev_rcu_put(rcu_head* head) { in_dev_put(container_of(head, in_device, rcu_head)); }

// The record goes after a grace period, but its device reference is given
// back at once: the device's unregistration waits for its last reference,
// and nothing reaches the device through a dead record.
void inetdev_destroy(in_device* in_dev) {
  ASSERT_RTNL();
  in_dev->dead = 1;
  ip_mc_destroy_dev(in_dev);
  __devinet_sysctl_unregister(&in_dev->cnf);
  while (in_dev->ifa_list) __inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
  in_dev->dev->ip_ptr = nullptr;
  dev_put(in_dev->dev);
  call_rcu(&in_dev->rcu_head, in_dev_rcu_put);
}

// The 127.0.0.1/8 a loopback device gets when it comes up.
void add_loopback_address(net_device* dev, in_device* in_dev) {
  inet_ifaddr* ifa = inet_alloc_ifa();
  if (!ifa) return;
  ifa->ifa_local = ifa->ifa_address = htonl_c(0x7F000001);
  ifa->ifa_prefixlen = 8;
  ifa->ifa_mask = inet_make_mask(8);
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_scope = RT_SCOPE_HOST;
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  __inet_insert_ifa(ifa, nullptr, 0);
}

// Tells the link's neighbours the device's addresses: for each, an ARP
// request from that address for that address.
void inetdev_send_gratuitous_arp(net_device* dev, in_device* in_dev) {
  for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
    arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
}

// The label of a later address of a renamed device: the new name with the
// old label's alias suffix, or ":position" for a label without one; a
// suffix that does not fit after the name takes the end of the label.
void relabel_alias(char* label, const char* old_label, int position) {
  char suffix[IFNAMSIZ];
  const char* colon = strchr(old_label, ':');
  if (colon) strlcpy(suffix, colon, sizeof suffix);
  else snprintf(suffix, sizeof suffix, ":%d", position);
  const size_t name_len = strlen(label), suffix_len = strlen(suffix);
  char* at = name_len + suffix_len < IFNAMSIZ ? label + name_len : label + (IFNAMSIZ - suffix_len - 1);
  memcpy(at, suffix, suffix_len + 1);
}

// After a rename the labels follow the device's new name; each address is
// announced again with its new label.
void inetdev_changename(net_device* dev, in_device* in_dev) {
  int position = 0;
  for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    char old_label[IFNAMSIZ];
    memcpy(old_label, ifa->ifa_label, IFNAMSIZ);
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    ifa->ifa_label[IFNAMSIZ - 1] = 0;
    if (position++) relabel_alias(ifa->ifa_label, old_label, position);
    rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
  }
}

int inetdev_event(notifier_block*, u32 event, void* ptr) {
  auto* dev = static_cast<net_device*>(ptr);
  in_device* in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) {
    if (event == NETDEV_REGISTER || (event == NETDEV_CHANGEMTU && dev->mtu >= 68)) {
      in_dev = inetdev_init(dev);
      if (!in_dev) return static_cast<int>(NOTIFY_STOP_MASK) | static_cast<int>(ENOMEM);
      if (dev->flags & IFF_LOOPBACK) {
        ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOXFRM, 1);
        ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY, 1);
      }
    }
    return NOTIFY_DONE;
  }
  switch (event) {
    case NETDEV_REGISTER:
      dev->ip_ptr = nullptr;
      break;
    case NETDEV_UP:
      if (dev->mtu < 68) break;
      if (dev->flags & IFF_LOOPBACK) add_loopback_address(dev, in_dev);
      ip_mc_up(in_dev);
      [[fallthrough]];
    case NETDEV_CHANGEADDR:
      if (!IN_DEV_MAXCONF(in_dev, IPV4_DEVCONF_ARP_NOTIFY)) break;
      [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
      inetdev_send_gratuitous_arp(dev, in_dev);
      break;
    case NETDEV_DOWN:
      ip_mc_down(in_dev);
      break;
    case NETDEV_CHANGENAME:
      inetdev_changename(dev, in_dev);
      // The settings directory follows the device's name.
      __devinet_sysctl_unregister(&in_dev->cnf);
      devinet_sysctl_register(in_dev);
      break;
    case NETDEV_CHANGEMTU:
      if (dev->mtu >= 68) break;
      [[fallthrough]];
    case NETDEV_UNREGISTER:
      inetdev_destroy(in_dev);
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

}  // namespace

ipv4_devconf ipv4_devconf_all;
ipv4_devconf ipv4_devconf_dflt;

in_device* in_dev_get(const net_device* dev) {
  in_device* in_dev = __in_dev_get_rcu(dev);
  if (in_dev) in_dev_hold(in_dev);
  return in_dev;
}

void in_dev_finish_destroy(in_device* idev) {
  WARN_ON(idev->ifa_list);
  if (!idev->dead) {
    printk(KERN_ERR "Freeing alive in_device %p\n", static_cast<void*>(idev));
    return;
  }
  kfree(idev);
}

in_device* inetdev_by_index(net* n, int ifindex) {
  net_device* dev = __dev_get_by_index(n, ifindex);
  return dev ? __in_dev_get_rcu(dev) : nullptr;
}

inet_ifaddr* inet_alloc_ifa() { return static_cast<inet_ifaddr*>(kzalloc(sizeof(inet_ifaddr), GFP_KERNEL)); }

void inet_free_ifa(inet_ifaddr* ifa) { call_rcu(&ifa->rcu_head, inet_rcu_free_ifa); }

int __inet_insert_ifa(inet_ifaddr* ifa, nlmsghdr* nlh, u32 portid) {
  ASSERT_RTNL();
  if (!ifa->ifa_local) {
    inet_free_ifa(ifa);
    return 0;
  }
  in_device* in_dev = ifa->ifa_dev;
  ifa->ifa_flags &= ~IFA_F_SECONDARY;
  inet_ifaddr** last_primary = &in_dev->ifa_list;
  inet_ifaddr** ifap = &in_dev->ifa_list;
  for (inet_ifaddr* ifa1; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope) last_primary = &ifa1->ifa_next;
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
      if (ifa1->ifa_local == ifa->ifa_local) {
        inet_free_ifa(ifa);
        return -EEXIST;
      }
      if (ifa1->ifa_scope != ifa->ifa_scope) {
        inet_free_ifa(ifa);
        return -EINVAL;
      }
      ifa->ifa_flags |= IFA_F_SECONDARY;
    }
  }
  if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
    prandom_seed(ifa->ifa_local);
    ifap = last_primary;
  }
  ifa->ifa_next = *ifap;
  __atomic_store_n(ifap, ifa, __ATOMIC_RELEASE);
  inet_hash_insert(ifa);
  requeue_check_lifetime();
  announce(NETDEV_UP, ifa, nlh, portid);
  return 0;
}

void __inet_del_ifa(in_device* in_dev, inet_ifaddr** ifap, int destroy, nlmsghdr* nlh, u32 portid) {
  ASSERT_RTNL();
  inet_ifaddr* ifa1 = *ifap;
  inet_ifaddr* promote = nullptr;
  inet_ifaddr* prev_prom = nullptr;
  inet_ifaddr* last_prim = in_dev->ifa_list;
  bool do_promote = IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES);

  // Secondaries of a deleted primary go with it unless they are promoted.
  if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
    inet_ifaddr** ifap1 = &ifa1->ifa_next;
    for (inet_ifaddr* ifa; (ifa = *ifap1) != nullptr;) {
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope) last_prim = ifa;
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
          !inet_ifa_match(ifa1->ifa_address, ifa)) {
        ifap1 = &ifa->ifa_next;
        prev_prom = ifa;
        continue;
      }
      if (!do_promote) {
        inet_hash_remove(ifa);
        *ifap1 = ifa->ifa_next;
        announce(NETDEV_DOWN, ifa, nlh, portid);
        inet_free_ifa(ifa);
      } else {
        promote = ifa;
        break;
      }
    }
  }

  if (promote) {
    for (inet_ifaddr* ifa = promote; ifa; ifa = ifa->ifa_next)
      if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) fib_del_ifaddr(ifa, ifa1);
  }

  *ifap = ifa1->ifa_next;
  inet_hash_remove(ifa1);
  announce(NETDEV_DOWN, ifa1, nlh, portid);

  if (promote) {
    inet_ifaddr* next_sec = promote->ifa_next;
    if (prev_prom) {
      prev_prom->ifa_next = promote->ifa_next;
      promote->ifa_next = last_prim->ifa_next;
      last_prim->ifa_next = promote;
    }
    promote->ifa_flags &= ~IFA_F_SECONDARY;
    announce(NETDEV_UP, promote, nlh, portid);
    for (inet_ifaddr* ifa = next_sec; ifa; ifa = ifa->ifa_next) {
      if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa)) continue;
      fib_add_ifaddr(ifa);
    }
  }
  if (destroy) inet_free_ifa(ifa1);
}

net_device* __ip_dev_find(net* n, u32 addr, bool devref) {
  net_device* result = nullptr;
  inet_ifaddr* ifa;
  hlist_for_each_entry(ifa, &inet_addr_lst[inet_addr_hash(addr)], hash) {
    if (ifa->ifa_local == addr && ifa->ifa_dev->dev && dev_net(ifa->ifa_dev->dev) == n) {
      result = ifa->ifa_dev->dev;
      break;
    }
  }
  if (!result) {
    flow_key fl{};
    fl.daddr = addr;
    fib_result res{};
    fib_table* local = fib_get_table(n, RT_TABLE_LOCAL);
    if (local && !fib_table_lookup(local, &fl, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL) result = FIB_RES_DEV(res);
  }
  if (result && devref) dev_hold(result);
  return result;
}

u32 inet_select_addr(const net_device* dev, u32 dst, int scope) {
  u32 addr = 0;
  in_device* in_dev = __in_dev_get_rcu(dev);
  if (in_dev) {
    for_primary_ifa(in_dev) {
      if (ifa->ifa_scope > scope) continue;
      if (!dst || inet_ifa_match(dst, ifa)) return ifa->ifa_local;
      if (!addr) addr = ifa->ifa_local;
    }
    if (addr) return addr;
  }
  net_device* d;
  for_each_netdev(dev_net(dev), d) {
    in_dev = __in_dev_get_rcu(d);
    if (!in_dev) continue;
    for_primary_ifa(in_dev) {
      if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) return ifa->ifa_local;
    }
  }
  return 0;
}

int inet_addr_onlink(in_device* in_dev, u32 a, u32 b) {
  for_primary_ifa(in_dev) {
    if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) return 1;
  }
  return 0;
}

inet_ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask) {
  for_primary_ifa(in_dev) {
    if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa)) return ifa;
  }
  return nullptr;
}

int register_inetaddr_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier_block* nb) { return blocking_notifier_chain_unregister(&inetaddr_chain, nb); }

int inet_abc_len(u32 addr) {
  u32 a = be32_to_cpu(addr);
  if (!(a >> 24)) return 0;
  if (!(a & 0x80000000u)) return 8;
  if ((a & 0xC0000000u) == 0x80000000u) return 16;
  if ((a & 0xE0000000u) == 0xC0000000u) return 24;
  return -1;
}

int devinet_init() {
  static bool done;
  if (done) return 0;
  done = true;
  memcpy(ipv4_devconf_all.data, DEVCONF_DEFAULTS, sizeof(DEVCONF_DEFAULTS));
  memcpy(ipv4_devconf_dflt.data, DEVCONF_DEFAULTS, sizeof(DEVCONF_DEFAULTS));
  ipv4_devconf_dflt.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
  register_pernet_subsys(&devinet_ops);
  init_rwsem(&inetaddr_chain.rwsem);
  register_netdevice_notifier(&ip_netdev_notifier);
  check_lifetime_start();
  devinet_netlink_init();
  return 0;
}

}  // namespace zelvo
