// The receive dispatcher in reserve mode (packets from the emergency
// reserves while memory-reserve socks exist): taps are skipped and only
// the protocols reclaim needs get through; others are dropped and counted.
#include <zelvo/ktest.h>
#include <zelvo/net_util.h>
#include <zelvo/sock.h>

#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

struct reserve_counter {
  packet_type pt;
  int got;
  u16 mac_len;
};

int reserve_count(sk_buff* skb, net_device*, packet_type* pt, net_device*) {
  auto* c = container_of(pt, reserve_counter, pt);
  c->got++;
  c->mac_len = skb->mac_len;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

sk_buff* reserve_frame(net_device* dev, u16 proto, bool reserve) {
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  u8* p = skb_put(skb, 60);
  memset(p, 0, 60);
  p[12] = static_cast<u8>(proto >> 8);
  p[13] = static_cast<u8>(proto);
  skb->protocol = eth_type_trans(skb, dev);
  skb->pfmemalloc = reserve;
  return skb;
}

KTEST(net_rx_reserve, only_reclaim_protocols_pass_without_taps) {
  net_device* dev = ktest::add_test_nic(85);
  KASSERT(dev != nullptr);
  constexpr u16 OTHER = 0x88b7, VLAN = 0x8100;
  reserve_counter tap = {{.type = cpu_to_be16(0x0003), .dev = dev, .func = reserve_count}, 0, 0};
  reserve_counter other = {{.type = cpu_to_be16(OTHER), .dev = dev, .func = reserve_count}, 0, 0};
  reserve_counter vlan = {{.type = cpu_to_be16(VLAN), .dev = dev, .func = reserve_count}, 0, 0};
  reserve_counter* all[] = {&tap, &other, &vlan};
  for (reserve_counter* c : all) dev_add_pack(&c->pt);
  int saved_socks = memalloc_socks;
  const struct {
    u16 proto;
    bool reserve;  // from the reserves while reserve socks exist
    int socks;
    int result, tap, other, vlan, dropped;
  } cases[] = {
      {OTHER, false, 1, NET_RX_SUCCESS, 1, 1, 0, 0},
      {OTHER, true, 1, NET_RX_DROP, 0, 0, 0, 1},
      {VLAN, true, 1, NET_RX_SUCCESS, 0, 0, 1, 0},
      {OTHER, true, 0, NET_RX_SUCCESS, 1, 1, 0, 0},  // no reserve socks: normal path
  };
  for (const auto& c : cases) {
    for (reserve_counter* k : all) k->got = 0;
    memalloc_socks = c.socks;
    int dropped = atomic_read(&dev->rx_dropped);
    KEXPECT_EQ(netif_receive_skb(reserve_frame(dev, c.proto, c.reserve)), c.result);
    KEXPECT_EQ(tap.got, c.tap);
    KEXPECT_EQ(other.got, c.other);
    KEXPECT_EQ(vlan.got, c.vlan);
    KEXPECT_EQ(atomic_read(&dev->rx_dropped) - dropped, c.dropped);
  }
  memalloc_socks = saved_socks;
  // The MAC header length is known to the handlers.
  KEXPECT_EQ(static_cast<int>(other.mac_len), ETH_HLEN);
  for (reserve_counter* c : all) dev_remove_pack(&c->pt);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
