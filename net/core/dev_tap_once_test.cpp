// Taps for all protocols see each received frame once, whichever way the
// driver handed it in: straight to the dispatcher, through the backlog, or
// through GRO with nothing to merge.
#include <zelvo/bottom_half.h>
#include <zelvo/ktest.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_gro.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

struct once_counter {
  packet_type pt;
  int got;
};

int once_count(sk_buff* skb, net_device*, packet_type* pt, net_device*) {
  container_of(pt, once_counter, pt)->got++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

int no_poll(napi_struct*, int) { return 0; }

sk_buff* once_frame(net_device* dev) {
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  u8* p = skb_put(skb, 60);
  memset(p, 0, 60);
  p[12] = 0x88;
  p[13] = 0xb9;
  skb->dev = dev;
  return skb;
}

KTEST(dev_tap, received_frames_reach_each_tap_once) {
  net_device* dev = ktest::add_test_nic(87);
  KASSERT(dev != nullptr);
  once_counter any = {{.type = cpu_to_be16(0x0003), .func = once_count}, 0};
  once_counter bound = {{.type = cpu_to_be16(0x0003), .dev = dev, .func = once_count}, 0};
  once_counter handler = {{.type = cpu_to_be16(0x88b9), .dev = dev, .func = once_count}, 0};
  once_counter* all[] = {&any, &bound, &handler};
  for (once_counter* c : all) dev_add_pack(&c->pt);
  napi_struct napi = {};
  netif_napi_add(dev, &napi, no_poll, 64);
  enum { DIRECT, BACKLOG, GRO };
  const int ways[] = {DIRECT, BACKLOG, GRO};
  for (int way : ways) {
    for (once_counter* c : all) c->got = 0;
    sk_buff* skb = once_frame(dev);
    skb->protocol = eth_type_trans(skb, dev);
    if (way == GRO) {
      KEXPECT_EQ(napi_gro_receive(&napi, skb), GRO_NORMAL);
    } else if (way == DIRECT) {
      KEXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
    } else {
      local_bh_disable();
      KEXPECT_EQ(netif_rx(skb), NET_RX_SUCCESS);
      local_bh_enable();
      net_rx_action_run();
    }
    for (once_counter* c : all) KEXPECT_EQ(c->got, 1);
  }
  netif_napi_del(&napi);
  for (once_counter* c : all) dev_remove_pack(&c->pt);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
