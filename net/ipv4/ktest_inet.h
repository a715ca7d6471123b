// Test support for IPv4: brings up the network core and IPv4 as start-up
// would, and puts "lo" back as boot leaves it (down, without addresses).
#pragma once

#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "../ktest_net.h"

namespace zelvo::ktest {

// The congestion algorithms the later start-up levels add: CUBIC,
// registered and made the default.
inline void tcp_congestion_up() {
  static bool done;
  if (done) return;
  done = true;
  cubictcp_register();
  tcp_congestion_default();
}

inline void inet_up() {
  net_up();
  inet_init();
  ipv4_offload_init();
  tcp_congestion_up();
}

inline net_device* loopback() { return init_net.loopback_dev; }

// Brings lo up (giving it 127.0.0.1/8) or down.
inline int set_lo_up(bool up) {
  rtnl_lock();
  net_device* lo = loopback();
  int err = dev_change_flags(lo, up ? (lo->flags | IFF_UP) : (lo->flags & ~IFF_UP));
  rtnl_unlock();
  return err;
}

inline int set_lo_mtu(int mtu) {
  rtnl_lock();
  int err = dev_set_mtu(loopback(), mtu);
  rtnl_unlock();
  return err;
}

// Switches lo's UDP fragmentation offload, as "ethtool -K lo ufo" would:
// off, datagrams above the MTU are fragmented by IP itself.
inline void set_lo_ufo(bool on) {
  rtnl_lock();
  net_device* lo = loopback();
  if (on) lo->wanted_features |= NETIF_F_UFO;
  else lo->wanted_features &= ~NETIF_F_UFO;
  netdev_update_features(lo);
  rtnl_unlock();
}

// lo down with every address gone and its offloads back, as a test found it.
inline void reset_lo() {
  set_lo_ufo(true);
  set_lo_up(false);
  rtnl_lock();
  if (in_device* in_dev = __in_dev_get_rtnl(loopback()))
    while (in_dev->ifa_list) __inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
  rtnl_unlock();
}

// ---- Frames received on lo ------------------------------------------------------

inline constexpr u32 LOOPBACK = htonl_c(0x7F000001);

// A frame for lo: Ethernet header, a 20-byte IPv4 header, then payload.
struct frame {
  u8 bytes[256];
  u32 len;
  iphdr* ip() { return reinterpret_cast<iphdr*>(bytes + ETH_HLEN); }
  u8* payload() { return bytes + ETH_HLEN + sizeof(iphdr); }
};

inline frame ipv4_frame(u8 protocol, u32 payload_len) {
  frame f{};
  f.bytes[12] = 0x08;
  iphdr* iph = f.ip();
  iph->ihl_version = 0x45;
  iph->tot_len = cpu_to_be16(static_cast<u16>(sizeof(iphdr) + payload_len));
  iph->ttl = 64;
  iph->protocol = protocol;
  iph->saddr = LOOPBACK;
  iph->daddr = LOOPBACK;
  iph->check = ip_fast_csum(iph, 5);
  f.len = ETH_HLEN + sizeof(iphdr) + payload_len;
  return f;
}

inline void reseal(frame& f) {
  f.ip()->check = 0;
  f.ip()->check = ip_fast_csum(f.ip(), f.ip()->ihl());
}

inline void inject(const frame& f) {
  sk_buff* skb = alloc_skb(f.len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f.len), f.bytes, f.len);
  skb->protocol = eth_type_trans(skb, ktest::loopback());
  netif_rx(skb);
  net_rx_action_run();
}

}  // namespace zelvo::ktest
