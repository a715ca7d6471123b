// The FIB's front end: the routes that addresses bring (local, broadcast
// and subnet routes, added and removed as addresses come and go), the
// address-type query, source validation of received packets, and the
// routes dropped with a device.
#include <zelvo/errno.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

namespace zelvo {

void fib_netlink_init();

atomic_t dev_addr_genid;

namespace {

// The namespace's two tables: chain 0 the local table, chain 1 the main
// table, which every id but the local one selects; none before the
// namespace's set-up made them.
fib_table** table_slot(net* n, u32 id) {
  fib_table** hash = n->ipv4.fib_table_hash;
  if (!hash) return nullptr;
  return id == RT_TABLE_LOCAL ? &hash[0] : &hash[1];
}

// Both tables of the namespace, in chain order.
template <typename F>
void for_each_table(net* n, F fn) {
  if (!n->ipv4.fib_table_hash) return;
  for (int h = 0; h < FIB_TABLE_HASHSZ; ++h)
    if (fib_table* tb = n->ipv4.fib_table_hash[h]) fn(tb);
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
  cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
  cfg.fc_nlinfo_net = n;
  fib_table* tb = cmd == RTM_NEWROUTE ? fib_new_table(n, cfg.fc_table) : fib_get_table(n, cfg.fc_table);
  if (!tb) return;
  if (cmd == RTM_NEWROUTE) fib_table_insert(tb, &cfg);
  else fib_table_delete(tb, &cfg);
}

// Routes made dead by the sync functions leave the tables here.
void fib_flush(net* n) {
  int flushed = 0;
  for_each_table(n, [&](fib_table* tb) { flushed += fib_table_flush(tb); });
  if (flushed) rt_cache_flush(n);
}

// Stops routing through a device: force 0 keeps its host-scope (local)
// routes, as a device that is merely down still owns its addresses.
void fib_disable_ip(net_device* dev, int force) {
  net* n = dev_net(dev);
  if (fib_sync_down_dev(dev, force)) fib_flush(n);
  rt_cache_flush(n);
  arp_ifdown(dev);
}

int fib_inetaddr_event(notifier_block*, u32 event, void* ptr) {
  auto* ifa = static_cast<inet_ifaddr*>(ptr);
  net_device* dev = ifa->ifa_dev->dev;
  net* n = dev_net(dev);
  if (event == NETDEV_UP) {
    fib_add_ifaddr(ifa);
    atomic_inc(&dev_addr_genid);
    rt_cache_flush(n);
  } else if (event == NETDEV_DOWN) {
    fib_del_ifaddr(ifa, nullptr);
    atomic_inc(&dev_addr_genid);
    // The last address gone takes the device's remaining routes with it.
    if (!ifa->ifa_dev->ifa_list) fib_disable_ip(dev, 1);
    else rt_cache_flush(n);
  }
  return NOTIFY_DONE;
}

int fib_netdev_event(notifier_block*, u32 event, void* ptr) {
  auto* dev = static_cast<net_device*>(ptr);
  net* n = dev_net(dev);
  if (event == NETDEV_UNREGISTER) {
    fib_disable_ip(dev, 2);
    rt_flush_dev(dev);
    return NOTIFY_DONE;
  }
  in_device* in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return NOTIFY_DONE;
  switch (event) {
    case NETDEV_UP:
      // A device coming back gets the routes of all its addresses again.
      for_ifa(in_dev) fib_add_ifaddr(ifa);
      atomic_inc(&dev_addr_genid);
      rt_cache_flush(n);
      break;
    case NETDEV_DOWN:
      fib_disable_ip(dev, 0);
      break;
    case NETDEV_CHANGE:
    case NETDEV_CHANGEMTU:
      rt_cache_flush(n);
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

}  // namespace

fib_table* fib_get_table(net* n, u32 id) {
  fib_table** slot = table_slot(n, id);
  return slot ? *slot : nullptr;
}

// Both tables exist from the namespace's set-up on; this only picks one.
fib_table* fib_new_table(net* n, u32 id) { return fib_get_table(n, id); }

void fib_add_ifaddr(inet_ifaddr* ifa) {
  in_device* in_dev = ifa->ifa_dev;
  net_device* dev = in_dev->dev;
  u32 mask = ifa->ifa_mask;
  u32 addr = ifa->ifa_local;
  u32 prefix = ifa->ifa_address & mask;
  inet_ifaddr* prim = ifa;
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = inet_ifa_byprefix(in_dev, prefix, mask);
    if (!prim) {
      printk(KERN_WARNING "%s: bug: prim == NULL\n", "fib_add_ifaddr");
      return;
    }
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

namespace {

// What fib_del_ifaddr finds still provided by the device's other addresses.
enum : u32 { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };

// The routes of ifa that another address of the device (sharing prim's
// preferred source) still needs.
u32 fib_routes_still_used(inet_ifaddr* ifa, inet_ifaddr* iprim, inet_ifaddr* prim, bool* gone) {
  in_device* in_dev = ifa->ifa_dev;
  const u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
  const u32 any = ifa->ifa_address & ifa->ifa_mask;
  u32 ok = 0;
  bool same_prefsrc = false;
  inet_ifaddr* prim1 = nullptr;
  for (inet_ifaddr* ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
    if (ifa1 == ifa) {
      *gone = false;
      continue;
    }
    // Secondaries of a primary being replaced are handled by the caller.
    if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim)) continue;
    if (ifa1->ifa_flags & IFA_F_SECONDARY) {
      if (ifa1->ifa_mask == prim->ifa_mask && inet_ifa_match(ifa1->ifa_address, prim)) {
        prim1 = prim;
      } else {
        if (!same_prefsrc) continue;
        if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
          prim1 = inet_ifa_byprefix(in_dev, ifa1->ifa_address, ifa1->ifa_mask);
        if (!prim1 || prim1->ifa_local != prim->ifa_local) continue;
      }
    } else {
      if (prim->ifa_local != ifa1->ifa_local) continue;
      prim1 = ifa1;
      if (prim != prim1) same_prefsrc = true;
    }
    if (ifa->ifa_local == ifa1->ifa_local) ok |= LOCAL_OK;
    if (ifa->ifa_broadcast == ifa1->ifa_broadcast) ok |= BRD_OK;
    if (brd == ifa1->ifa_broadcast) ok |= BRD1_OK;
    if (any == ifa1->ifa_broadcast) ok |= BRD0_OK;
    if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
      const u32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
      const u32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
      if (ipv4_is_zeronet(any1)) continue;
      if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1) ok |= BRD_OK;
      if (brd == brd1 || brd == any1) ok |= BRD1_OK;
      if (any == brd1 || any == any1) ok |= BRD0_OK;
    }
  }
  return ok;
}

}  // namespace

void fib_del_ifaddr(inet_ifaddr* ifa, inet_ifaddr* iprim) {
  in_device* in_dev = ifa->ifa_dev;
  net_device* dev = in_dev->dev;
  net* n = dev_net(dev);
  const u32 mask = ifa->ifa_mask;
  const u32 brd = ifa->ifa_address | ~mask;
  const u32 any = ifa->ifa_address & mask;
  bool subnet = false;
  inet_ifaddr* prim = ifa;
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = inet_ifa_byprefix(in_dev, any, mask);
    if (!prim) {
      printk(KERN_WARNING "%s: bug: prim == NULL\n", "fib_del_ifaddr");
      return;
    }
    if (iprim && iprim != prim) {
      printk(KERN_WARNING "%s: bug: iprim != prim\n", "fib_del_ifaddr");
      return;
    }
  } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
    fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen, prim);
    subnet = true;
  }
  bool gone = true;
  const u32 ok = fib_routes_still_used(ifa, iprim, prim, &gone);
  if (!(ok & BRD_OK)) fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
  if (subnet && ifa->ifa_prefixlen < 31) {
    if (!(ok & BRD1_OK)) fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
    if (!(ok & BRD0_OK)) fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
  }
  if (ok & LOCAL_OK) return;
  fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
  // Routes that still name the vanished address as their source are unusable.
  if (gone && inet_addr_type(n, ifa->ifa_local) != RTN_LOCAL && fib_sync_down_addr(n, ifa->ifa_local)) fib_flush(n);
}

namespace {

template <typename F>
void fib_walk_all(net* n, F fn) {
  for_each_table(n, [&](fib_table* tb) {
    fib_table_walk(tb, [&](fib_alias* fa) {
      fn(fa->fa_info);
      return false;
    });
  });
}

}  // namespace

int fib_sync_down_dev(net_device* dev, int force) {
  const int spared = force ? -1 : RT_SCOPE_NOWHERE;
  int dead = 0;
  fib_walk_all(dev_net(dev), [&](fib_info* fi) {
    fib_nh* nh = &fi->fib_nh[0];
    if (nh->nh_dev != dev) return;
    if (!(nh->nh_flags & RTNH_F_DEAD)) {
      if (nh->nh_scope == spared) return;
      nh->nh_flags |= RTNH_F_DEAD;
    }
    fi->fib_flags |= RTNH_F_DEAD;
    ++dead;
  });
  return dead;
}

int fib_sync_down_addr(net* n, u32 addr) {
  if (!addr) return 0;
  int dead = 0;
  fib_walk_all(n, [&](fib_info* fi) {
    if (fi->fib_prefsrc != addr) return;
    fi->fib_flags |= RTNH_F_DEAD;
    ++dead;
  });
  return dead;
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

namespace {

// The lookup of the reverse path: the route this host would take back to
// the source, leaving through oif when it is given.
int reverse_lookup(net* n, const flow_key& base, int oif, fib_result* res) {
  flow_key fl = base;
  fl.out_ifindex = oif;
  return fib_lookup(n, &fl, res);
}

// 1 when the source is on a network the device reaches directly (the
// route's next hop has host scope), else 0.
int reach_of(const fib_result& res) { return FIB_RES_NH(res)->nh_scope >= RT_SCOPE_HOST ? 1 : 0; }

}  // namespace

u32 fib_compute_spec_dst(sk_buff* skb) {
  ipv4_route* rt = skb_rtable(skb);
  const iphdr* iph = ip_hdr(skb);
  if (rt && (rt->rt_flags & RTCF_LOCAL) && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) return iph->daddr;
  net_device* dev = skb->dev;
  if (!dev) return 0;
  // A packet not addressed to one of this host's addresses (broadcast,
  // multicast, forwarded) is answered from the address the route back to
  // its sender would use, which may belong to another device.
  u8 scope = RT_SCOPE_LINK;
  if (!ipv4_is_zeronet(iph->saddr)) {
    in_device* idev = __in_dev_get_rcu(dev);
    flow_key fl{};
    fl.daddr = iph->saddr;
    fl.tos = static_cast<u8>(iph->tos & IPTOS_RT_MASK);
    fl.mark = idev && IN_DEV_ORCONF(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
    fib_result res{};
    if (!fib_lookup(dev_net(dev), &fl, &res) && res.fi && FIB_RES_DEV(res)) return fib_result_prefsrc(dev_net(dev), res);
    scope = RT_SCOPE_UNIVERSE;
  }
  return inet_select_addr(dev, iph->saddr, scope);
}

int fib_validate_source(sk_buff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev, u32* itag) {
  net* n = dev_net(dev);
  // Packets that came through IPsec were checked by their associations.
  int rp = skb && skb->sp ? 0 : IN_DEV_MAXCONF(idev, IPV4_DEVCONF_RP_FILTER);
  if (!rp && (oif != dev->ifindex || !IN_DEV_ORCONF(idev, IPV4_DEVCONF_SEND_REDIRECTS))) {
    if (itag) *itag = 0;
    return 0;
  }
  flow_key fl{};
  fl.daddr = src;
  fl.saddr = dst;
  fl.tos = tos;
  fl.in_ifindex = oif;
  fl.mark = skb && IN_DEV_ORCONF(idev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
  fib_result res{};
  if (!reverse_lookup(n, fl, 0, &res)) {
    bool accept_local = IN_DEV_ORCONF(idev, IPV4_DEVCONF_ACCEPT_LOCAL);
    // Everything on the loopback device comes from this host itself.
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !accept_local) && !(dev->flags & IFF_LOOPBACK))
      return -EINVAL;
    if (FIB_RES_DEV(res) == dev) return reach_of(res);
    if (idev->ifa_list) {
      if (rp == 1) return -EXDEV;
      fib_result via{};
      if (!reverse_lookup(n, fl, dev->ifindex, &via) && via.type == RTN_UNICAST) return reach_of(via);
      return 0;
    }
  }
  if (rp) return -EXDEV;
  if (itag) *itag = 0;
  return 0;
}

namespace {

// Unlinks both tables, drops their dead routes and frees them; then the
// hash itself.
void ip_fib_net_exit(net* n) {
  rtnl_lock();
  for (int h = 0; h < FIB_TABLE_HASHSZ; ++h) {
    fib_table* tb = n->ipv4.fib_table_hash[h];
    if (!tb) continue;
    n->ipv4.fib_table_hash[h] = nullptr;
    fib_table_flush(tb);
    fib_free_table(tb);
  }
  rtnl_unlock();
  kfree(n->ipv4.fib_table_hash);
  n->ipv4.fib_table_hash = nullptr;
}

int ip_fib_net_init(net* n) {
  auto** hash = static_cast<fib_table**>(kzalloc(FIB_TABLE_HASHSZ * sizeof(fib_table*), GFP_KERNEL));
  if (!hash) return -ENOMEM;
  n->ipv4.fib_table_hash = hash;
  hash[0] = fib_trie_table(RT_TABLE_LOCAL);
  hash[1] = fib_trie_table(RT_TABLE_MAIN);
  if (hash[0] && hash[1]) return 0;
  ip_fib_net_exit(n);
  return -ENOMEM;
}

// The namespace's tables, its FIB-lookup socket and its /proc files; what
// was made is undone when a later step fails.
int fib_net_init(net* n) {
  int err = ip_fib_net_init(n);
  if (err) return err;
  err = nl_fib_lookup_init(n);
  if (err) {
    ip_fib_net_exit(n);
    return err;
  }
  err = fib_proc_init(n);
  if (err) {
    nl_fib_lookup_exit(n);
    ip_fib_net_exit(n);
  }
  return err;
}

void fib_net_exit(net* n) {
  fib_proc_exit(n);
  nl_fib_lookup_exit(n);
  ip_fib_net_exit(n);
}

pernet_operations fib_net_ops = {.init = fib_net_init, .exit = fib_net_exit};

}  // namespace

void ip_fib_init() {
  static bool done;
  if (done) return;
  done = true;
  fib_netlink_init();
  register_pernet_subsys(&fib_net_ops);
  register_netdevice_notifier(&fib_netdev_notifier);
  register_inetaddr_notifier(&fib_inetaddr_notifier);
  fib_trie_init();
}

}  // namespace zelvo
