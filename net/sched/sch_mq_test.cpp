// The multi-queue root: its children per transmit queue, packets kept
// apart by queue, the summed counters, and its classes.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net_estimator.h>
#include <zelvo/net_sched.h>
#include <zelvo/net_util.h>
#include <zelvo/string.h>

#include "../core/dev_internal.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

constexpr u32 kQueues = 4;

net_device* open_mq_nic(u8 n, u32 txqs, u32 tx_queue_len = 1000) { return ktest::open_test_nic(n, tx_queue_len, txqs); }

// A 60-byte frame for transmit queue txq (a recorded queue of txq + 1).
int send_on(net_device* dev, u16 txq) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 60);
  skb->dev = dev;
  skb->queue_mapping = static_cast<u16>(txq + 1);
  return dev_queue_xmit(skb);
}

KTEST(net_sched_mq, each_transmit_queue_runs_its_own_child) {
  net_device* dev = open_mq_nic(71, kQueues);
  KASSERT(dev != nullptr);
  Qdisc* root = dev->qdisc;
  KASSERT(root->ops == &mq_qdisc_ops);
  KEXPECT(root->flags & TCQ_F_MQROOT);
  KEXPECT_EQ(root->parent, TC_H_ROOT);
  for (u32 i = 0; i < kQueues; ++i) {
    netdev_queue* txq = netdev_get_tx_queue(dev, i);
    Qdisc* child = txq->qdisc_sleeping;
    KEXPECT(child->ops == &pfifo_fast_ops);
    KEXPECT(child->flags & TCQ_F_ONETXQUEUE);
    KEXPECT_EQ(child->parent, i + 1);
    KEXPECT(child->dev_queue == txq);
    KEXPECT(txq->qdisc == child);  // active: the test device has carrier
  }

  // Queue 2 is stopped by its driver: its packets wait in its own child
  // while the others go out.
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 2));
  const u16 queue_of[] = {0, 1, 1, 3, 2, 2, 3, 3};
  for (u16 txq : queue_of) KEXPECT_EQ(send_on(dev, txq), NET_XMIT_SUCCESS);
  skb_queue* sent = &ktest::nic_of(dev)->sent;
  KEXPECT_EQ(skb_queue_len(sent), 6u);
  sk_buff* skb;
  skb_queue_walk(sent, skb) KEXPECT(skb->queue_mapping != 2);
  const u32 sent_by_queue[kQueues] = {1, 2, 0, 3};
  for (u32 i = 0; i < kQueues; ++i) {
    Qdisc* child = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
    if (i != 2) KEXPECT_EQ(child->packets, sent_by_queue[i]);
    KEXPECT_EQ(child->qlen, i == 2 ? 2u : 0u);
  }
  Qdisc* held = netdev_get_tx_queue(dev, 2)->qdisc_sleeping;
  KEXPECT_EQ(held->requeues, 1u);  // the first one was offered to the stopped queue

  // The root's dump sums its children.
  sk_buff* msg = alloc_skb(256, GFP_KERNEL);
  KEXPECT(root->ops->dump(root, msg) >= 0);
  KEXPECT_EQ(root->qlen, 2u);
  KEXPECT_EQ(root->packets, 6u + held->packets);
  KEXPECT_EQ(root->bytes, 60u * root->packets);
  KEXPECT_EQ(root->requeues, 1u);
  kfree_skb(msg);

  // Woken, the queue sends what waited.
  netif_tx_wake_queue(netdev_get_tx_queue(dev, 2));
  spin_lock_bh(&held->lock);
  if (qdisc_run_begin(held)) __qdisc_run(held);
  spin_unlock_bh(&held->lock);
  KEXPECT_EQ(skb_queue_len(sent), 8u);
  KEXPECT_EQ(held->qlen, 0u);

  // Closing parks every queue on noop; the root and children stay configured.
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  KEXPECT(dev->qdisc == root);
  for (u32 i = 0; i < kQueues; ++i) KEXPECT(netdev_get_tx_queue(dev, i)->qdisc == &noop_qdisc);
  ktest::remove_test_nic(dev);
}

KTEST(net_sched_mq, only_the_root_of_a_multiqueue_device_with_a_queue_length_is_mq) {
  struct {
    u32 txqs;
    u32 tx_queue_len;
    const Qdisc_ops* root;
    const Qdisc_ops* per_queue;
  } cases[] = {
      {1, 1000, &pfifo_fast_ops, &pfifo_fast_ops},
      {kQueues, 0, &noqueue_qdisc_ops, &noqueue_qdisc_ops},
      {kQueues, 1000, &mq_qdisc_ops, &pfifo_fast_ops},
  };
  u8 n = 72;
  for (const auto& c : cases) {
    net_device* dev = open_mq_nic(n++, c.txqs, c.tx_queue_len);
    KASSERT(dev != nullptr);
    KEXPECT(dev->qdisc->ops == c.root);
    for (u32 i = 0; i < c.txqs; ++i) KEXPECT(netdev_get_tx_queue(dev, i)->qdisc_sleeping->ops == c.per_queue);
    // mq refuses to be anything but the root of a multi-queue device.
    if (c.txqs == 1) KEXPECT(qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT) == nullptr);
    KEXPECT(qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, 1) == nullptr);
    ktest::remove_test_nic(dev);
  }
}

struct walk_log {
  qdisc_walker w;
  unsigned long seen[8];
  int n;
  unsigned long stop_at;
};

int log_class(Qdisc*, unsigned long cl, qdisc_walker* w) {
  auto* log = reinterpret_cast<walk_log*>(w);
  if (cl == log->stop_at) return -1;
  log->seen[log->n++] = cl;
  return 0;
}

KTEST(net_sched_mq, classes_are_the_transmit_queues) {
  net_device* dev = open_mq_nic(75, kQueues);
  KASSERT(dev != nullptr);
  Qdisc* root = dev->qdisc;
  const Qdisc_class_ops* ops = root->ops->cl_ops;
  KASSERT(ops != nullptr);

  const struct {
    u32 classid;
    unsigned long got;
  } gets[] = {{0, 0}, {1, 1}, {TC_H_MAKE(0x10000, 4), 4}, {5, 0}, {0xFFFF, 0}};
  for (const auto& g : gets) KEXPECT_EQ(ops->get(root, g.classid), g.got);
  KEXPECT(ops->leaf(root, 2) == netdev_get_tx_queue(dev, 1)->qdisc_sleeping);
  tcmsg req = {};
  req.tcm_parent = TC_H_MAKE(0, 3);
  KEXPECT(ops->select_queue(root, &req) == netdev_get_tx_queue(dev, 2));
  req.tcm_parent = TC_H_MAKE(0, 9);
  KEXPECT(ops->select_queue(root, &req) == netdev_get_tx_queue(dev, 0));

  // A walk from its skip count on, ended by the walker.
  walk_log all = {{0, 1, 0, log_class}, {}, 0, 0};
  ops->walk(root, &all.w);
  KEXPECT_EQ(all.n, 3);
  KEXPECT_EQ(all.seen[0], 2ul);
  KEXPECT_EQ(all.seen[2], 4ul);
  KEXPECT_EQ(all.w.count, 4);
  KEXPECT_EQ(all.w.stop, 0);
  walk_log cut = {{0, 0, 0, log_class}, {}, 0, 3};
  ops->walk(root, &cut.w);
  KEXPECT_EQ(cut.n, 2);
  KEXPECT_EQ(cut.w.count, 2);
  KEXPECT_EQ(cut.w.stop, 1);

  // A class reports the queue's qdisc and its counters.
  KEXPECT_EQ(send_on(dev, 1), NET_XMIT_SUCCESS);
  tcmsg tcm = {};
  KEXPECT_EQ(ops->dump(root, 2, nullptr, &tcm), 0);
  KEXPECT_EQ(tcm.tcm_parent, TC_H_ROOT);
  KEXPECT_EQ(tcm.tcm_handle, 2u);
  KEXPECT_EQ(tcm.tcm_info, netdev_get_tx_queue(dev, 1)->qdisc_sleeping->handle);
  sk_buff* msg = alloc_skb(256, GFP_KERNEL);
  gnet_dump d;
  KEXPECT_EQ(gnet_stats_start_copy(msg, TCA_STATS2, &root->lock, &d), 0);
  KEXPECT_EQ(ops->dump_stats(root, 2, &d), 0);
  KEXPECT_EQ(gnet_stats_finish_copy(&d), 0);
  // nest(4) + basic(4 + 16) + queue(4 + 20)
  KEXPECT_EQ(msg->len, 48u);
  u64 bytes;
  memcpy(&bytes, msg->data + 8, sizeof bytes);
  KEXPECT_EQ(bytes, 60u);
  kfree_skb(msg);

  // Grafting onto a running device swaps the queue's qdisc and reactivates.
  Qdisc* fresh = qdisc_create_dflt(netdev_get_tx_queue(dev, 3), &pfifo_fast_ops, 4);
  KASSERT(fresh != nullptr);
  Qdisc* old = nullptr;
  KEXPECT_EQ(ops->graft(root, 4, fresh, &old), 0);
  KEXPECT(old != nullptr && old != fresh);
  KEXPECT(fresh->flags & TCQ_F_ONETXQUEUE);
  KEXPECT(netdev_get_tx_queue(dev, 3)->qdisc == fresh);
  KEXPECT(netdev_get_tx_queue(dev, 0)->qdisc == netdev_get_tx_queue(dev, 0)->qdisc_sleeping);
  qdisc_destroy(old);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
