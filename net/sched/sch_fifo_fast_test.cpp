// pfifo_fast's bands: packets leave by band (priority 6 and 7 first, bulk
// last) and in order within a band, peek shows what dequeue gives, and
// the queue length caps what it holds; queueless devices share the
// built-in noqueue qdisc, which is never freed.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net_sched.h>
#include <zelvo/rtnetlink.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

sk_buff* band_frame(u32 priority, u32 mark) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 60);
  skb->priority = priority;
  skb->mark = mark;
  return skb;
}

KTEST(net_sched_fifo_fast, bands_leave_in_priority_order) {
  net_device* dev = ktest::add_test_nic(81);
  KASSERT(dev != nullptr);
  dev->tx_queue_len = 5;
  Qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
  KASSERT(q != nullptr);
  // priority -> band: 0 -> 1, 1 -> 2, 6 -> 0, 4 -> 1, 3 -> 2 (masked: 16 + 3).
  const u32 in[][2] = {{1, 10}, {0, 20}, {6, 30}, {4, 40}, {19, 50}};
  for (const auto& p : in) KEXPECT_EQ(q->enqueue(band_frame(p[0], p[1]), q), NET_XMIT_SUCCESS);
  // Full: the sixth is dropped and counted.
  KEXPECT_EQ(q->enqueue(band_frame(6, 60), q), NET_XMIT_DROP);
  KEXPECT_EQ(q->drops, 1u);
  const u32 out[] = {30, 20, 40, 10, 50};
  for (u32 mark : out) {
    sk_buff* peeked = q->ops->peek(q);
    sk_buff* skb = q->dequeue(q);
    KASSERT(skb != nullptr);
    KEXPECT(peeked == skb);
    KEXPECT_EQ(skb->mark, mark);
    kfree_skb(skb);
  }
  KEXPECT(q->dequeue(q) == nullptr);
  KEXPECT(q->ops->peek(q) == nullptr);
  KEXPECT_EQ(q->qlen, 0u);
  // Emptied bands are forgotten: a later packet of a low band comes out.
  KEXPECT_EQ(q->enqueue(band_frame(1, 70), q), NET_XMIT_SUCCESS);
  sk_buff* skb = q->dequeue(q);
  KEXPECT(skb != nullptr && skb->mark == 70);
  kfree_skb(skb);
  qdisc_destroy(q);
  ktest::remove_test_nic(dev);
}

KTEST(net_sched_fifo_fast, queueless_devices_share_the_builtin_noqueue) {
  net_device* a = ktest::open_test_nic(82, 0);
  net_device* b = ktest::open_test_nic(83, 0);
  KASSERT(a != nullptr && b != nullptr);
  net_device* both[] = {a, b};
  for (net_device* d : both) {
    KEXPECT(d->qdisc == &noqueue_qdisc);
    KEXPECT(netdev_get_tx_queue(d, 0)->qdisc == &noqueue_qdisc);
  }
  KEXPECT(noqueue_qdisc.enqueue == nullptr);
  KEXPECT(noqueue_qdisc.dequeue(&noqueue_qdisc) == nullptr);
  // The named operations drop what they are given.
  const Qdisc_ops* named[] = {&noqueue_qdisc_ops, &noop_qdisc_ops};
  for (const Qdisc_ops* ops : named) {
    KEXPECT(ops->enqueue(band_frame(0, 0), nullptr) == NET_XMIT_CN);
    KEXPECT(ops->peek(nullptr) == nullptr);
  }
  ktest::remove_test_nic(a);
  // Still whole for the other device after one went away.
  KEXPECT(noqueue_qdisc.ops == &noqueue_qdisc_ops);
  KEXPECT(b->qdisc == &noqueue_qdisc);
  ktest::remove_test_nic(b);
}

}  // namespace
}  // namespace zelvo
