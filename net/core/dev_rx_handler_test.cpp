// Receive handlers of stacked devices: a test device claims the frames of
// the device below it, and each of its answers decides who else sees them.
#include <zelvo/ktest.h>
#include <zelvo/net_util.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>

#include "../ktest_netdev.h"
#include <zelvo/smp.h>

namespace zelvo {
namespace {

constexpr u16 PROTO = 0x88b6;

// The stacked device's side: what it answers and where it sends frames
// it wants delivered again.
struct claimer {
  rx_handler_result_t result;
  net_device* upper;
  int calls;
};

rx_handler_result_t claim(sk_buff** pskb) {
  sk_buff* skb = *pskb;
  auto* c = static_cast<claimer*>(rcu_dereference(skb->dev->rx_handler_data));
  c->calls++;
  if (c->result == RX_HANDLER_CONSUMED) kfree_skb(skb);
  if (c->result == RX_HANDLER_ANOTHER) skb->dev = c->upper;
  return c->result;
}

// A handler that counts what it gets and the device it arrived on.
struct counter {
  packet_type pt;
  int got;
  net_device* orig;
};

int count_frame(sk_buff* skb, net_device*, packet_type* pt, net_device* orig_dev) {
  auto* c = container_of(pt, counter, pt);
  c->got++;
  c->orig = orig_dev;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

sk_buff* frame(net_device* dev) {
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  u8* p = skb_put(skb, 60);
  memset(p, 0, 60);
  p[12] = PROTO >> 8;
  p[13] = PROTO & 0xff;
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

struct stacked_pair {
  net_device* lower = ktest::add_test_nic(51);
  net_device* upper = ktest::add_test_nic(52);
  claimer c = {RX_HANDLER_PASS, upper, 0};
  counter any = {{.type = cpu_to_be16(PROTO), .func = count_frame}, 0, nullptr};
  counter on_lower = {{.type = cpu_to_be16(PROTO), .dev = lower, .func = count_frame}, 0, nullptr};
  counter on_upper = {{.type = cpu_to_be16(PROTO), .dev = upper, .func = count_frame}, 0, nullptr};
  counter tap = {{.type = cpu_to_be16(0x0003), .func = count_frame}, 0, nullptr};
  counter* all[4] = {&any, &on_lower, &on_upper, &tap};

  stacked_pair() {
    for (counter* k : all) dev_add_pack(&k->pt);
  }
  ~stacked_pair() {
    for (counter* k : all) dev_remove_pack(&k->pt);
    if (lower) ktest::remove_test_nic(lower);
    if (upper) ktest::remove_test_nic(upper);
  }
  void zero() {
    c.calls = 0;
    for (counter* k : all) k->got = 0, k->orig = nullptr;
  }
};

KTEST(rx_handler, the_answer_decides_who_sees_the_frame) {
  stacked_pair p;
  KASSERT(p.lower != nullptr && p.upper != nullptr);
  rtnl_lock();
  KEXPECT_EQ(netdev_rx_handler_register(p.lower, claim, &p.c), 0);
  KEXPECT_EQ(netdev_rx_handler_register(p.lower, claim, nullptr), -EBUSY);
  rtnl_unlock();
  KEXPECT(p.lower->rx_handler_data == &p.c);
  struct {
    rx_handler_result_t result;
    int any, on_lower, on_upper, tap;
  } cases[] = {
      {RX_HANDLER_CONSUMED, 0, 0, 0, 1},  // taps run before the handler
      {RX_HANDLER_PASS, 1, 1, 0, 1},
      {RX_HANDLER_EXACT, 0, 1, 0, 1},  // only handlers bound to the device
      // Delivered again as from the upper device: taps see it twice, and
      // handlers of either device get it (the lower one as its arrival).
      {RX_HANDLER_ANOTHER, 1, 1, 1, 2},
  };
  for (const auto& k : cases) {
    p.zero();
    p.c.result = k.result;
    KEXPECT_EQ(netif_receive_skb(frame(p.lower)), NET_RX_SUCCESS);
    KEXPECT_EQ(p.c.calls, 1);
    KEXPECT_EQ(p.any.got, k.any);
    KEXPECT_EQ(p.on_lower.got, k.on_lower);
    KEXPECT_EQ(p.on_upper.got, k.on_upper);
    KEXPECT_EQ(p.tap.got, k.tap);
    if (k.on_upper) KEXPECT(p.on_upper.orig == p.lower);
  }
  // Gone after unregistration: frames pass as if it never was, and
  // another handler may take its place.
  rtnl_lock();
  netdev_rx_handler_unregister(p.lower);
  KEXPECT(p.lower->rx_handler == nullptr && p.lower->rx_handler_data == nullptr);
  p.zero();
  KEXPECT_EQ(netif_receive_skb(frame(p.lower)), NET_RX_SUCCESS);
  KEXPECT_EQ(p.c.calls, 0);
  KEXPECT_EQ(p.any.got, 1);
  KEXPECT_EQ(netdev_rx_handler_register(p.lower, claim, &p.c), 0);
  netdev_rx_handler_unregister(p.lower);
  rtnl_unlock();
}

// Frames still in the backlog when their device goes away are dropped
// with it rather than delivered with a freed device.
KTEST(net_backlog, unregistering_drops_the_devices_backlog) {
  net_device* gone = ktest::add_test_nic(55);
  net_device* stays = ktest::add_test_nic(56);
  KASSERT(gone != nullptr && stays != nullptr);
  counter any = {{.type = cpu_to_be16(PROTO), .func = count_frame}, 0, nullptr};
  dev_add_pack(&any.pt);
  softnet_data* sd = softnet_data_of(smp_processor_id());
  u32 queued = skb_queue_len(&sd->input_pkt_queue);
  local_bh_disable();
  KEXPECT_EQ(netif_rx(frame(gone)), NET_RX_SUCCESS);
  KEXPECT_EQ(netif_rx(frame(stays)), NET_RX_SUCCESS);
  KEXPECT_EQ(netif_rx(frame(gone)), NET_RX_SUCCESS);
  KEXPECT_EQ(skb_queue_len(&sd->input_pkt_queue), queued + 3);
  ktest::remove_test_nic(gone);
  KEXPECT_EQ(skb_queue_len(&sd->input_pkt_queue), queued + 1);
  local_bh_enable();
  net_rx_action_run();
  KEXPECT_EQ(any.got, 1);
  dev_remove_pack(&any.pt);
  ktest::remove_test_nic(stays);
}

}  // namespace
}  // namespace zelvo
