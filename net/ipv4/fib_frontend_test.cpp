// The routes of addresses as devices go down and come up and addresses
// come and go: a device that is down keeps only its local routes, coming up
// brings the rest back, routes through it die with it, and a broadcast
// route shared by two addresses stays until the last one leaves.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ktest_inet.h"
#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return htonl_c(a << 24 | b << 16 | c << 8 | d); }

int set_up(net_device* dev, bool up) {
  rtnl_lock();
  int err = dev_change_flags(dev, up ? (dev->flags | IFF_UP) : (dev->flags & ~IFF_UP));
  rtnl_unlock();
  return err;
}

int add_addr(net_device* dev, u32 local, u8 prefixlen, u32 broadcast) {
  rtnl_lock();
  in_device* in_dev = __in_dev_get_rtnl(dev);
  inet_ifaddr* ifa = inet_alloc_ifa();
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_prefixlen = prefixlen;
  ifa->ifa_mask = inet_make_mask(prefixlen);
  ifa->ifa_broadcast = broadcast;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  int err = __inet_insert_ifa(ifa, nullptr, 0);
  rtnl_unlock();
  return err;
}

void del_addr(net_device* dev, u32 local) {
  rtnl_lock();
  in_device* in_dev = __in_dev_get_rtnl(dev);
  for (inet_ifaddr** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
    if ((*ifap)->ifa_local != local) continue;
    __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
    break;
  }
  rtnl_unlock();
}

// The type of the route a table has for exactly dst/len, or -1.
int route_type(u32 table, u32 dst, u8 len) {
  int type = -1;
  fib_table_walk(fib_get_table(&init_net, table), [&](fib_alias* fa) {
    if (fa->fa_dst != dst || fa->fa_dst_len != len || (fa->fa_info->fib_flags & RTNH_F_DEAD)) return false;
    type = fa->fa_type;
    return true;
  });
  return type;
}

int add_gateway_route(net_device* dev, u32 dst, u8 len, u32 gw) { return ktest::add_gateway_route(dev, dst, len, gw); }

KTEST(fib_frontend, device_down_keeps_local_routes_and_up_restores_the_rest) {
  ktest::inet_up();
  net_device* dev = ktest::add_test_nic(7);
  KASSERT(dev != nullptr);
  const u32 local = ip(192, 168, 1, 10), net = ip(192, 168, 1, 0), brd = ip(192, 168, 1, 255);
  u32 genid = static_cast<u32>(atomic_read(&dev_addr_genid));

  // Down: the address brings its local route only.
  KEXPECT_EQ(add_addr(dev, local, 24, brd), 0);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, local, 32), RTN_LOCAL);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, net, 24), -1);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), -1);

  // Up: the network and both broadcast routes join it.
  KEXPECT_EQ(set_up(dev, true), 0);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, net, 24), RTN_UNICAST);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), RTN_BROADCAST);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, net, 32), RTN_BROADCAST);
  KEXPECT(static_cast<u32>(atomic_read(&dev_addr_genid)) - genid >= 2);
  KEXPECT_EQ(add_gateway_route(dev, ip(10, 0, 0, 0), 8, ip(192, 168, 1, 1)), 0);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, ip(10, 0, 0, 0), 8), RTN_UNICAST);

  // Down again: only the local route survives, and lookups agree.
  KEXPECT_EQ(set_up(dev, false), 0);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, local, 32), RTN_LOCAL);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, net, 24), -1);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), -1);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, ip(10, 0, 0, 0), 8), -1);
  KEXPECT_EQ(inet_addr_type(&init_net, local), static_cast<u32>(RTN_LOCAL));
  flow_key fl{};
  fl.daddr = ip(192, 168, 1, 20);
  fib_result res{};
  KEXPECT(fib_lookup(&init_net, &fl, &res) != 0);

  // Up: the address's routes are back; the gateway route stays gone.
  KEXPECT_EQ(set_up(dev, true), 0);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, net, 24), RTN_UNICAST);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), RTN_BROADCAST);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, ip(10, 0, 0, 0), 8), -1);
  KEXPECT_EQ(fib_lookup(&init_net, &fl, &res), 0);

  // The last address leaving takes every route of the device.
  del_addr(dev, local);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, local, 32), -1);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, net, 24), -1);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), -1);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, net, 32), -1);
  KEXPECT_EQ(inet_addr_type(&init_net, local), static_cast<u32>(RTN_UNICAST));
  ktest::remove_test_nic(dev);
}

KTEST(fib_frontend, shared_broadcast_route_outlives_the_first_address) {
  ktest::inet_up();
  net_device* dev = ktest::add_test_nic(8);
  KASSERT(dev != nullptr);
  KEXPECT_EQ(set_up(dev, true), 0);
  const u32 brd = ip(10, 255, 255, 255);
  // Two primaries of different prefixes with one broadcast address.
  KEXPECT_EQ(add_addr(dev, ip(10, 0, 0, 1), 8, brd), 0);
  KEXPECT_EQ(add_addr(dev, ip(10, 1, 0, 1), 16, brd), 0);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), RTN_BROADCAST);

  del_addr(dev, ip(10, 0, 0, 1));
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), RTN_BROADCAST);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, ip(10, 0, 0, 1), 32), -1);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, ip(10, 1, 0, 0), 16), RTN_UNICAST);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, ip(10, 0, 0, 0), 8), -1);

  del_addr(dev, ip(10, 1, 0, 1));
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, brd, 32), -1);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, ip(10, 1, 0, 0), 16), -1);

  // Unregistering a device that still has an address leaves no route.
  KEXPECT_EQ(add_addr(dev, ip(172, 16, 0, 1), 12, ip(172, 31, 255, 255)), 0);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, ip(172, 16, 0, 1), 32), RTN_LOCAL);
  ktest::remove_test_nic(dev);
  KEXPECT_EQ(route_type(RT_TABLE_LOCAL, ip(172, 16, 0, 1), 32), -1);
  KEXPECT_EQ(route_type(RT_TABLE_MAIN, ip(172, 16, 0, 0), 12), -1);
}

// Reverse-path checks of a packet arriving on nic 1 (10.0.1.1/24) while
// nic 2 holds 10.0.2.1/24: strict filtering wants the source behind the
// arrival device, loose filtering behind any device, none checks nothing
// unless redirects may be sent.
KTEST(fib_frontend, source_validation_follows_the_reverse_path_filter) {
  static const struct {
    const char* name;
    int rp_filter;
    u32 src;
    bool arrival_index;  // the route's output interface is the arrival device
    int result;
  } rows[] = {
      {"strict, source on the arrival link", 1, ip(10, 0, 1, 5), false, 1},
      {"strict, source behind another device", 1, ip(10, 0, 2, 5), false, -EXDEV},
      {"loose, source behind another device", 2, ip(10, 0, 2, 5), false, 0},
      {"strict, no route back", 1, ip(192, 168, 9, 9), false, -EXDEV},
      {"strict, broadcast source", 1, ip(10, 0, 1, 255), false, -EINVAL},
      {"off, broadcast source not looked at", 0, ip(10, 0, 1, 255), false, 0},
      {"off, no route back", 0, ip(192, 168, 9, 9), false, 0},
      {"off, but a redirect may go back there", 0, ip(10, 0, 1, 255), true, -EINVAL},
  };
  net_device* nic1 = ktest::add_inet_nic(1);
  net_device* nic2 = ktest::add_inet_nic(2);
  KASSERT(nic1 && nic2);
  in_device* idev = __in_dev_get_rtnl(nic1);
  int all = ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_RP_FILTER);
  int own = ipv4_devconf_get(&idev->cnf, IPV4_DEVCONF_RP_FILTER);
  ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_RP_FILTER, 0);
  KASSERT(IN_DEV_ORCONF(idev, IPV4_DEVCONF_SEND_REDIRECTS));
  for (const auto& r : rows) {
    ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_RP_FILTER, r.rp_filter);
    u32 itag = 7;
    rcu_read_lock();
    int got = fib_validate_source(nullptr, r.src, ktest::nic_addr(1), 0, r.arrival_index ? nic1->ifindex : 0, nic1,
                                  idev, &itag);
    rcu_read_unlock();
    if (!KEXPECT_EQ(got, r.result)) printk("%s\n", r.name);
    if (got == 0 && r.rp_filter == 0) KEXPECT_EQ(itag, 0u);
  }
  ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_RP_FILTER, own);
  ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_RP_FILTER, all);
  ktest::drop_inet_nic(nic2);
  ktest::drop_inet_nic(nic1);
}

// A packet to this host whose source the strict filter refuses is dropped
// and counted as a reverse-path failure, not as a packet without a route.
KTEST(fib_frontend, reverse_path_failure_is_counted_as_such) {
  net_device* nic1 = ktest::add_inet_nic(1);
  net_device* nic2 = ktest::add_inet_nic(2);
  KASSERT(nic1 && nic2);
  in_device* idev = __in_dev_get_rtnl(nic1);
  int own = ipv4_devconf_get(&idev->cnf, IPV4_DEVCONF_RP_FILTER);
  ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_RP_FILTER, 1);
  ktest::frame f = ktest::ipv4_frame(IPPROTO_UDP, 8);
  f.ip()->saddr = ip(10, 0, 2, 5);
  f.ip()->daddr = ktest::nic_addr(1);
  ktest::reseal(f);
  const u32 filtered = tcp_ext_stat("IPReversePathFilter");
  const u32 no_routes = ip_statistics[IPSTATS_MIB_INNOROUTES];
  const u32 delivered = ip_statistics[IPSTATS_MIB_INDELIVERS];
  ktest::inject_on(nic1, f);
  KEXPECT_EQ(tcp_ext_stat("IPReversePathFilter"), filtered + 1);
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_INNOROUTES], no_routes);
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_INDELIVERS], delivered);
  ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_RP_FILTER, own);
  ktest::drop_inet_nic(nic2);
  ktest::drop_inet_nic(nic1);
}

// The address that stands for this host toward a packet that reached nic 1
// (10.0.1.1/24) not addressed to it, with nic 2 holding 10.0.2.1/24 and
// 192.168.7.0/24 behind a gateway on nic 2: the address of the route back
// to the sender, which leaves through nic 2 for senders behind it; the
// arrival device's own address when no route leads back or the sender has
// no address yet.
KTEST(fib_frontend, specific_destination_follows_the_route_back) {
  static const struct {
    const char* name;
    u32 src;
    u32 want;
  } rows[] = {
      {"sender on the arrival link", ip(10, 0, 1, 5), ip(10, 0, 1, 1)},
      {"sender on the other link", ip(10, 0, 2, 5), ip(10, 0, 2, 1)},
      {"sender behind the other link's gateway", ip(192, 168, 7, 3), ip(10, 0, 2, 1)},
      {"no route back", ip(192, 168, 9, 9), ip(10, 0, 1, 1)},
      {"sender without an address", 0, ip(10, 0, 1, 1)},
  };
  net_device* nic1 = ktest::add_inet_nic(1);
  net_device* nic2 = ktest::add_inet_nic(2);
  KASSERT(nic1 && nic2);
  KASSERT(add_gateway_route(nic2, ip(192, 168, 7, 0), 24, ktest::nic_addr(2, 254)) == 0);
  for (const auto& r : rows) {
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb != nullptr);
    skb_reset_network_header(skb);
    iphdr* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    memset(iph, 0, sizeof *iph);
    iph->saddr = r.src;
    iph->daddr = ktest::nic_addr(1, 255);
    skb->dev = nic1;
    rcu_read_lock();
    u32 got = fib_compute_spec_dst(skb);
    rcu_read_unlock();
    if (!KEXPECT_EQ(got, r.want)) printk("%s\n", r.name);
    kfree_skb(skb);
  }
  ktest::drop_inet_nic(nic2);
  ktest::drop_inet_nic(nic1);
}

}  // namespace
}  // namespace zelvo
