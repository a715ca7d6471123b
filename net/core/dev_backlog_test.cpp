// The per-CPU backlog: the receive softirq polls it within its weight and
// the softirq's budget, leaves what is over for the next round, and a full
// backlog drops and counts.
#include <zelvo/bottom_half.h>
#include <zelvo/ktest.h>
#include <zelvo/net_util.h>
#include <zelvo/smp.h>

#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

constexpr u16 BACKLOG_PROTO = 0x88b7;

struct backlog_counter {
  packet_type pt;
  int got;
};

int count_backlog_frame(sk_buff* skb, net_device*, packet_type* pt, net_device*) {
  container_of(pt, backlog_counter, pt)->got++;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

sk_buff* backlog_frame(net_device* dev) {
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  u8* p = skb_put(skb, 60);
  memset(p, 0, 60);
  p[12] = BACKLOG_PROTO >> 8;
  p[13] = BACKLOG_PROTO & 0xff;
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

// A device with a handler of its own frames; the softirq runs only when
// the test calls it (bottom halves stay off).
struct backlog_fixture {
  net_device* dev = ktest::add_test_nic(53);
  backlog_counter counter = {{.type = cpu_to_be16(BACKLOG_PROTO), .dev = dev, .func = count_backlog_frame}, 0};
  softnet_data* sd = softnet_data_of(smp_processor_id());
  int saved_weight = weight_p, saved_budget = netdev_budget, saved_max = netdev_max_backlog;

  backlog_fixture() {
    dev_add_pack(&counter.pt);
    local_bh_disable();
    drain();
  }
  ~backlog_fixture() {
    weight_p = saved_weight;
    netdev_budget = saved_budget;
    netdev_max_backlog = saved_max;
    drain();
    local_bh_enable();
    dev_remove_pack(&counter.pt);
    ktest::remove_test_nic(dev);
  }
  void drain() {
    for (int i = 0; i < 100 && !list_empty(&sd->poll_list); ++i) net_rx_action_run();
  }
  void queue(int n) {
    for (int i = 0; i < n; ++i) KEXPECT_EQ(netif_rx(backlog_frame(dev)), NET_RX_SUCCESS);
  }
  bool backlog_scheduled() const { return (sd->backlog.state & (1u << NAPI_STATE_SCHED)) != 0; }
};

// One softirq round over a backlog of `packets`: at most `weight` per poll,
// polls while the budget lasts; the rest waits, counted as a squeeze.
KTEST(net_dev, backlog_weight_and_budget) {
  struct {
    int packets, weight, budget, first_round;
    bool left;
  } cases[] = {
      {100, 64, 300, 100, false},  // under the weight twice: completes
      {150, 64, 100, 128, true},   // two full polls spend the budget
      {25, 10, 300, 25, false},    // a smaller weight: three polls
      {25, 10, 15, 20, true},      // the budget ends after the second poll
      {64, 64, 300, 64, false},    // exactly the weight: polled again, finds none
  };
  for (const auto& c : cases) {
    backlog_fixture f;
    KASSERT(f.dev != nullptr);
    weight_p = c.weight;
    // The backlog takes the weight when it is next polled.
    f.queue(1);
    net_rx_action_run();
    KEXPECT_EQ(f.counter.got, 1);
    KEXPECT(!f.backlog_scheduled());
    KEXPECT_EQ(f.sd->backlog.weight, c.weight);
    f.counter.got = 0;
    netdev_budget = c.budget;
    f.queue(c.packets);
    KEXPECT(f.backlog_scheduled());
    u32 squeezed = f.sd->time_squeeze, processed = f.sd->processed;
    net_rx_action_run();
    KEXPECT_EQ(f.counter.got, c.first_round);
    KEXPECT_EQ(f.sd->processed - processed, static_cast<u32>(c.first_round));
    KEXPECT_EQ(f.sd->time_squeeze - squeezed, c.left ? 1u : 0u);
    KEXPECT_EQ(f.backlog_scheduled(), c.left);
    f.drain();
    KEXPECT_EQ(f.counter.got, c.packets);
    KEXPECT_EQ(f.sd->input_queue_head, f.sd->input_queue_tail);
  }
}

// The backlog holds netdev_max_backlog + 1 packets; the next is dropped,
// counted on the CPU and on the device, and nothing else is lost.
KTEST(net_dev, backlog_full_drops) {
  backlog_fixture f;
  KASSERT(f.dev != nullptr);
  netdev_max_backlog = 3;
  u32 dropped = f.sd->dropped;
  int dev_dropped = atomic_read(&f.dev->rx_dropped);
  f.queue(4);
  KEXPECT_EQ(netif_rx(backlog_frame(f.dev)), NET_RX_DROP);
  KEXPECT_EQ(f.sd->dropped, dropped + 1);
  KEXPECT_EQ(atomic_read(&f.dev->rx_dropped), dev_dropped + 1);
  f.drain();
  KEXPECT_EQ(f.counter.got, 4);
  // Room again once polled.
  f.queue(1);
  f.drain();
  KEXPECT_EQ(f.counter.got, 5);
}

}  // namespace
}  // namespace zelvo
