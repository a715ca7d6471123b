// The FIB's front end: the routes that addresses bring (local, broadcast
// and subnet routes, added and removed as addresses come and go), the
// address-type query, source validation of received packets, and the
// routes dropped with a device.
#include <zelvo/errno.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>

namespace zelvo {

void fib_netlink_init();

namespace {

// The namespace's two tables: chain 0 the local table, chain 1 the main table.
fib_table* fib_tables[2];

fib_table** table_slot(u32 id) {
  if (id == RT_TABLE_LOCAL) return &fib_tables[0];
  if (id == RT_TABLE_UNSPEC || id == RT_TABLE_MAIN) return &fib_tables[1];
  return nullptr;
}

void fib_magic(int cmd, u8 type, u32 dst, int dst_len, inet_ifaddr* ifa) {
  net* n = dev_net(ifa->ifa_dev->dev);
  fib_config cfg{};
  cfg.fc_dst = dst;
  cfg.fc_dst_len = static_cast<u8>(dst_len);
  cfg.fc_type = type;
  cfg.fc_table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
  cfg.fc_protocol = RTPROT_KERNEL;
  cfg.fc_scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
  cfg.fc_prefsrc = ifa->ifa_local;
  cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
  cfg.fc_nlflags = 0x400;  // create
  cfg.fc_nlinfo_net = n;
  fib_table* tb = cmd == RTM_NEWROUTE ? fib_new_table(n, cfg.fc_table) : fib_get_table(n, cfg.fc_table);
  if (!tb) return;
  if (cmd == RTM_NEWROUTE) fib_table_insert(tb, &cfg);
  else fib_table_delete(tb, &cfg);
}

int fib_inetaddr_event(notifier_block*, u32 event, void* ptr) {
  auto* ifa = static_cast<inet_ifaddr*>(ptr);
  net* n = dev_net(ifa->ifa_dev->dev);
  if (event == NETDEV_UP) fib_add_ifaddr(ifa);
  else if (event == NETDEV_DOWN) fib_del_ifaddr(ifa, nullptr);
  rt_cache_flush(n);
  return NOTIFY_DONE;
}

int fib_netdev_event(notifier_block*, u32 event, void* ptr) {
  auto* dev = static_cast<net_device*>(ptr);
  net* n = dev_net(dev);
  if (event == NETDEV_UNREGISTER) {
    const u32 ids[] = {RT_TABLE_LOCAL, RT_TABLE_MAIN};
    for (u32 id : ids)
      if (fib_table* tb = fib_get_table(n, id)) fib_table_flush_dev(tb, dev);
    rt_flush_dev(dev);
  }
  if (event == NETDEV_UP || event == NETDEV_DOWN || event == NETDEV_CHANGE) rt_cache_flush(n);
  return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

}  // namespace

fib_table* fib_get_table(net*, u32 id) {
  fib_table** slot = table_slot(id);
  return slot ? *slot : nullptr;
}

fib_table* fib_new_table(net*, u32 id) {
  if (id == RT_TABLE_UNSPEC) id = RT_TABLE_MAIN;
  fib_table** slot = table_slot(id);
  if (!slot) return nullptr;
  if (!*slot) *slot = fib_trie_table(id);
  return *slot;
}

void fib_add_ifaddr(inet_ifaddr* ifa) {
  in_device* in_dev = ifa->ifa_dev;
  net_device* dev = in_dev->dev;
  u32 mask = ifa->ifa_mask;
  u32 addr = ifa->ifa_local;
  u32 prefix = ifa->ifa_address & mask;
  inet_ifaddr* prim = ifa;
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = inet_ifa_byprefix(in_dev, prefix, mask);
    if (!prim) return;
  }
  fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
  if (!(dev->flags & IFF_UP)) return;
  if (ifa->ifa_broadcast && ifa->ifa_broadcast != INADDR_BROADCAST)
    fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
  if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
    fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen, prim);
    if (ifa->ifa_prefixlen < 31) {
      fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
      fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
    }
  }
}

void fib_del_ifaddr(inet_ifaddr* ifa, inet_ifaddr* iprim) {
  in_device* in_dev = ifa->ifa_dev;
  net_device* dev = in_dev->dev;
  u32 mask = ifa->ifa_mask;
  u32 prefix = ifa->ifa_address & mask;
  // A secondary's local route was made with its primary's source address.
  inet_ifaddr* prim = ifa;
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = iprim ? iprim : inet_ifa_byprefix(in_dev, prefix, mask);
    if (!prim) prim = ifa;
  }
  if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
    fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen, ifa);
    if (ifa->ifa_prefixlen < 31) {
      fib_magic(RTM_DELROUTE, RTN_BROADCAST, prefix, 32, ifa);
      fib_magic(RTM_DELROUTE, RTN_BROADCAST, prefix | ~mask, 32, ifa);
    }
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != INADDR_BROADCAST && ifa->ifa_broadcast != (prefix | ~mask))
      fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, ifa);
  }
  // The local route goes unless another address of the device still is this one.
  for (inet_ifaddr* other = in_dev->ifa_list; other; other = other->ifa_next)
    if (other != ifa && other->ifa_local == ifa->ifa_local) return;
  fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
}

int fib_lookup(net* n, const flow_key* flp, fib_result* res) {
  fib_table* local = fib_get_table(n, RT_TABLE_LOCAL);
  if (local && !fib_table_lookup(local, flp, res, FIB_LOOKUP_NOREF)) return 0;
  fib_table* main = fib_get_table(n, RT_TABLE_MAIN);
  if (main) {
    int err = fib_table_lookup(main, flp, res, FIB_LOOKUP_NOREF);
    if (err <= 0) return err;
  }
  return -ENETUNREACH;
}

u32 inet_dev_addr_type(net* n, const net_device* dev, u32 addr) {
  if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr)) return RTN_BROADCAST;
  if (ipv4_is_multicast(addr)) return RTN_MULTICAST;
  fib_table* local = fib_get_table(n, RT_TABLE_LOCAL);
  if (!local) return RTN_UNICAST;
  flow_key fl{};
  fl.daddr = addr;
  fib_result res{};
  if (fib_table_lookup(local, &fl, &res, FIB_LOOKUP_NOREF)) return RTN_UNICAST;
  if (dev && FIB_RES_DEV(res) != dev) return RTN_UNICAST;
  return res.type;
}

u32 inet_addr_type(net* n, u32 addr) { return inet_dev_addr_type(n, nullptr, addr); }

int fib_validate_source(sk_buff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev, u32* itag) {
  (void)oif;
  (void)itag;
  net* n = dev_net(dev);
  flow_key fl{};
  fl.daddr = src;
  fl.saddr = dst;
  fl.flowi4_tos = tos;
  fl.flowi4_iif = oif ? dev->ifindex : 1;
  fl.flowi4_mark = skb ? skb->mark : 0;
  bool rpf = IN_DEV_MAXCONF(idev, IPV4_DEVCONF_RP_FILTER) != 0;
  bool accept_local = IN_DEV_ORCONF(idev, IPV4_DEVCONF_ACCEPT_LOCAL);
  fib_result res{};
  if (fib_lookup(n, &fl, &res)) return rpf ? -EINVAL : 0;
  if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !accept_local) && !(dev->flags & IFF_LOOPBACK))
    return -EINVAL;
  // A source reached through this device is directly reachable.
  return FIB_RES_DEV(res) == dev && FIB_RES_NH(res)->nh_scope >= RT_SCOPE_HOST ? 1 : 0;
}

void ip_fib_init() {
  static bool done;
  if (done) return;
  done = true;
  fib_trie_init();
  fib_new_table(&init_net, RT_TABLE_LOCAL);
  fib_new_table(&init_net, RT_TABLE_MAIN);
  register_netdevice_notifier(&fib_netdev_notifier);
  register_inetaddr_notifier(&fib_inetaddr_notifier);
  fib_netlink_init();
  fib_proc_init();
}

}  // namespace zelvo
