// Test support for IPv4 on an Ethernet device: a test NIC that is up with
// the address 10.0.n.1/24, and its removal; gateway routes through it,
// neighbours on it, and frames received by it.
#pragma once

#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/net/ip.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ktest_inet.h"

namespace zelvo::ktest {

inline u32 nic_addr(u8 n, u8 host = 1) { return htonl_c(10u << 24 | u32{n} << 8 | host); }

// Gives test nic n the address 10.0.n.host/24, under the RTNL.
inline void add_nic_addr(net_device* dev, u8 n, u8 host) {
  in_device* in_dev = __in_dev_get_rtnl(dev);
  inet_ifaddr* ifa = inet_alloc_ifa();
  ifa->ifa_local = ifa->ifa_address = nic_addr(n, host);
  ifa->ifa_prefixlen = 24;
  ifa->ifa_mask = inet_make_mask(24);
  ifa->ifa_broadcast = nic_addr(n, 255);
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  __inet_insert_ifa(ifa, nullptr, 0);
}

inline net_device* add_inet_nic(u8 n) {
  inet_up();
  net_device* dev = add_test_nic(n);
  rtnl_lock();
  dev_change_flags(dev, dev->flags | IFF_UP);
  add_nic_addr(dev, n, 1);
  rtnl_unlock();
  return dev;
}

inline void drop_inet_nic(net_device* dev) {
  rtnl_lock();
  dev_change_flags(dev, dev->flags & ~IFF_UP);
  rtnl_unlock();
  remove_test_nic(dev);
}

// A gateway route through the device, as the route ioctl would add it.
inline int add_gateway_route(net_device* dev, u32 dst, u8 len, u32 gw) {
  fib_config cfg{};
  cfg.fc_dst = dst;
  cfg.fc_dst_len = len;
  cfg.fc_gw = gw;
  cfg.fc_oif = dev->ifindex;
  cfg.fc_type = RTN_UNICAST;
  cfg.fc_scope = RT_SCOPE_UNIVERSE;
  cfg.fc_protocol = RTPROT_BOOT;
  cfg.fc_table = RT_TABLE_MAIN;
  cfg.fc_nlflags = NLM_F_CREATE;
  cfg.fc_nlinfo_net = &init_net;
  rtnl_lock();
  int err = fib_table_insert(fib_get_table(&init_net, RT_TABLE_MAIN), &cfg);
  rtnl_unlock();
  return err;
}

// A neighbour known for good, so that packets to it leave at once.
inline void set_neighbour(net_device* dev, u32 addr, const u8* mac) {
  neighbour* n = __ipv4_neigh_lookup_create(dev, addr);
  if (IS_ERR_OR_NULL(n)) return;
  neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
}

// A frame (Ethernet header and IPv4 packet) received by the device.
inline void inject_on(net_device* dev, frame& f) {
  memcpy(f.bytes, dev->dev_addr, ETH_ALEN);
  sk_buff* skb = alloc_skb(f.len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f.len), f.bytes, f.len);
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  net_rx_action_run();
}

}  // namespace zelvo::ktest
