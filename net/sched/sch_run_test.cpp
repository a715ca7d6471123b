// Running qdiscs: the bypass of an empty one and the running bit, the
// quota of one run, what the driver's answers do to a packet, grafting,
// and the dead loops of queueless devices.
#include <asm/bitops.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net_sched.h>
#include <zelvo/net_util.h>
#include <zelvo/rcupdate.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include "../core/dev_internal.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

sk_buff* frame_for(net_device* dev, u32 priority = 0) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 60);
  skb->dev = dev;
  skb->priority = priority;
  return skb;
}

using ktest::open_test_nic;

KTEST(net_sched, an_empty_qdisc_is_passed_by_unless_someone_runs_it) {
  net_device* dev = open_test_nic(61, 1000);
  KASSERT(dev != nullptr);
  Qdisc* q = dev->qdisc;
  KASSERT(q->ops == &pfifo_fast_ops);
  KEXPECT(q->flags & TCQ_F_CAN_BYPASS);
  KEXPECT(q->flags & TCQ_F_ONETXQUEUE);
  skb_queue* sent = &ktest::nic_of(dev)->sent;

  // Empty and idle: straight to the driver, counted by the qdisc.
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev)), NET_XMIT_SUCCESS);
  KEXPECT_EQ(skb_queue_len(sent), 1u);
  KEXPECT_EQ(q->packets, 1u);
  KEXPECT_EQ(q->bytes, 60u);
  KEXPECT(!qdisc_is_running(q));

  // Another CPU holds the running bit: the packet waits for it.
  q->__state |= 1;
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev)), NET_XMIT_SUCCESS);
  KEXPECT_EQ(skb_queue_len(sent), 1u);
  KEXPECT_EQ(qdisc_qlen(q), 1u);
  KEXPECT_EQ(q->backlog, 60u);
  // That CPU finishes its run and sends it.
  spin_lock_bh(&q->lock);
  __qdisc_run(q);
  spin_unlock_bh(&q->lock);
  KEXPECT_EQ(skb_queue_len(sent), 2u);
  KEXPECT_EQ(qdisc_qlen(q), 0u);
  KEXPECT_EQ(q->backlog, 0u);
  KEXPECT_EQ(q->packets, 2u);
  KEXPECT(!qdisc_is_running(q));

  // A qdisc being taken off its device drops what still reaches it.
  set_bit(__QDISC_STATE_DEACTIVATED, &q->state);
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev)), NET_XMIT_DROP);
  clear_bit(__QDISC_STATE_DEACTIVATED, &q->state);
  KEXPECT_EQ(skb_queue_len(sent), 2u);
  ktest::remove_test_nic(dev);
}

KTEST(net_sched, one_run_sends_a_quota_and_leaves_the_rest_to_the_softirq) {
  net_device* dev = open_test_nic(62, 1000);
  KASSERT(dev != nullptr);
  Qdisc* q = dev->qdisc;
  ktest::test_nic* nic = ktest::nic_of(dev);
  constexpr u32 N = 100;

  // A stalled driver: the first packet is handed back, the rest queue.
  nic->stalled = true;
  for (u32 i = 0; i < N; ++i) dev_queue_xmit(frame_for(dev));
  KEXPECT_EQ(qdisc_qlen(q), N);
  KEXPECT_EQ(q->requeues, 1u);
  KEXPECT(q->gso_skb != nullptr);
  KEXPECT_EQ(skb_queue_len(&nic->sent), 0u);

  // Woken by hand, without the softirq: one run sends weight_p packets
  // and schedules the qdisc for the rest.
  nic->stalled = false;
  netif_start_queue(dev);
  spin_lock_bh(&q->lock);
  qdisc_run(q);
  KEXPECT_EQ(skb_queue_len(&nic->sent), static_cast<u32>(weight_p));
  KEXPECT(test_bit(__QDISC_STATE_SCHED, &q->state));
  KEXPECT(!qdisc_is_running(q));
  spin_unlock_bh(&q->lock);
  net_tx_action_run();
  KEXPECT_EQ(skb_queue_len(&nic->sent), N);
  KEXPECT_EQ(qdisc_qlen(q), 0u);
  KEXPECT(!test_bit(__QDISC_STATE_SCHED, &q->state));
  ktest::remove_test_nic(dev);
}

// The driver's answer, chosen by the test.
int driver_rc;
int driver_calls;
int answering_xmit(sk_buff* skb, net_device* dev) {
  driver_calls++;
  if (driver_rc == NETDEV_TX_OK) skb_queue_tail(&ktest::nic_of(dev)->sent, skb);
  return driver_rc;
}

KTEST(net_sched, direct_xmit_keeps_what_the_driver_refuses) {
  net_device* dev = open_test_nic(63, 1000);
  KASSERT(dev != nullptr);
  net_device_ops ops = ktest::test_nic_ops;
  ops.ndo_start_xmit = answering_xmit;
  dev->netdev_ops = &ops;
  Qdisc* q = dev->qdisc;
  netdev_queue* txq = netdev_get_tx_queue(dev, 0);
  softnet_data* sd = softnet_data_of(smp_processor_id());
  char dead_loop[80], bug[80];
  snprintf(dead_loop, sizeof dead_loop, "Dead loop on netdevice %s, fix it urgently!\n", dev->name);
  snprintf(bug, sizeof bug, "BUG %s code 48 qlen 0\n", dev->name);

  const struct {
    const char* name;
    int rc;
    bool lockless;
    int owner;  // the queue lock's owner a lockless driver leaves
    u32 frozen;  // queue state bits
    int calls;
    bool requeued;
    u32 collisions;
    const char* log;  // the message expected, if any
  } rows[] = {
      {"sent", NETDEV_TX_OK, false, -1, 0, 1, false, 0, ""},
      {"busy", NETDEV_TX_BUSY, false, -1, 0, 1, true, 0, ""},
      {"frozen queue", NETDEV_TX_OK, false, -1, 1u << __QUEUE_STATE_FROZEN, 0, true, 0, ""},
      {"stack-stopped queue", NETDEV_TX_OK, false, -1, 1u << __QUEUE_STATE_STACK_XOFF, 0, true, 0, ""},
      {"locked by another CPU", NETDEV_TX_LOCKED, true, -1, 0, 1, true, 1, ""},
      {"locked by this CPU", NETDEV_TX_LOCKED, true, 0, 0, 1, false, 0, dead_loop},
      {"unknown code", 0x30, false, -1, 0, 1, true, 0, bug},
  };
  for (const auto& r : rows) {
    driver_rc = r.rc;
    driver_calls = 0;
    dev->features = r.lockless ? dev->features | NETIF_F_LLTX : dev->features & ~NETIF_F_LLTX;
    txq->xmit_lock_owner = r.owner < 0 ? -1 : smp_processor_id();
    txq->state = r.frozen;
    u32 requeues = q->requeues, collisions = sd->cpu_collision;
    auto mark = ktest::log_mark();
    sk_buff* skb = frame_for(dev);
    // Judged and cleaned up under the lock: once it is released the
    // transmit softirq would run a requeued packet again.
    spin_lock_bh(&q->lock);
    int more = sch_direct_xmit(skb, q, dev, txq, &q->lock);
    const char* log = ktest::log_since(mark);
    // Other tests' late messages may be in the log too.
    bool ok = more == 0 && driver_calls == r.calls && sd->cpu_collision - collisions == r.collisions &&
              (strstr(log, dead_loop) != nullptr) == (r.log == dead_loop) && (strstr(log, bug) != nullptr) == (r.log == bug);
    if (r.requeued)
      ok &= q->gso_skb == skb && q->requeues == requeues + 1 && qdisc_qlen(q) == 1 &&
            test_bit(__QDISC_STATE_SCHED, &q->state);
    else
      ok &= !q->gso_skb && qdisc_qlen(q) == 0;
    if (!ok) {
      char what[160];
      snprintf(what, sizeof what, "%s: more %d calls %d log \"%s\"", r.name, more, driver_calls, log);
      ktest::fail(__FILE__, __LINE__, what);
    }
    qdisc_reset(q);
    txq->state = 0;
    spin_unlock_bh(&q->lock);
    net_tx_action_run();
  }
  txq->xmit_lock_owner = -1;
  dev->features &= ~NETIF_F_LLTX;

  // A sent packet reports the packets still queued as more work.
  driver_rc = NETDEV_TX_OK;
  spin_lock_bh(&q->lock);
  q->enqueue(frame_for(dev), q);
  KEXPECT_EQ(sch_direct_xmit(frame_for(dev), q, dev, txq, &q->lock), 1);
  spin_unlock_bh(&q->lock);

  dev->netdev_ops = &ktest::test_nic_ops;
  ktest::remove_test_nic(dev);
}

KTEST(net_sched, grafting_resets_the_old_qdisc_and_parks_the_queue_on_noop) {
  net_device* dev = open_test_nic(64, 1000);
  KASSERT(dev != nullptr);
  netdev_queue* txq = netdev_get_tx_queue(dev, 0);
  Qdisc* old = txq->qdisc_sleeping;
  ktest::nic_of(dev)->stalled = true;
  dev_queue_xmit(frame_for(dev));
  dev_queue_xmit(frame_for(dev));
  KEXPECT_EQ(qdisc_qlen(old), 2u);

  // Held elsewhere too (the device's root is queue 0's qdisc): its
  // packets stay.
  KEXPECT(dev->qdisc == old);
  Qdisc* fresh = qdisc_create_dflt(txq, &pfifo_fast_ops, 0);
  KASSERT(fresh != nullptr);
  KEXPECT(dev_graft_qdisc(txq, fresh) == old);
  KEXPECT_EQ(qdisc_qlen(old), 2u);
  KEXPECT(txq->qdisc_sleeping == fresh);
  KEXPECT(txq->qdisc == &noop_qdisc);
  // The root lets go of it.
  dev->qdisc = &noop_qdisc;
  atomic_dec_return(&old->refcnt);

  // The last holder's graft empties it; none installs noop.
  KEXPECT(dev_graft_qdisc(txq, old) == fresh);
  KEXPECT(dev_graft_qdisc(txq, nullptr) == old);
  KEXPECT_EQ(qdisc_qlen(old), 0u);
  KEXPECT(old->gso_skb == nullptr);
  KEXPECT(txq->qdisc_sleeping == &noop_qdisc);
  qdisc_destroy(fresh);
  dev_graft_qdisc(txq, old);  // unregistration destroys it
  ktest::nic_of(dev)->stalled = false;
  ktest::remove_test_nic(dev);
}

// Queueless devices whose drivers send on into a peer (or themselves).
net_device* loop_peer[2];
int loop_calls;
int looping_xmit(sk_buff* skb, net_device* dev) {
  loop_calls++;
  skb->dev = dev == loop_peer[0] ? loop_peer[1] : loop_peer[0];
  dev_queue_xmit(skb);
  return NETDEV_TX_OK;
}
int refusing_xmit(sk_buff*, net_device*) {
  loop_calls++;
  return NETDEV_TX_BUSY;
}

KTEST(net_sched, queueless_devices_stop_dead_loops) {
  net_device* a = open_test_nic(65, 0);
  net_device* b = open_test_nic(66, 0);
  KASSERT(a != nullptr && b != nullptr);
  KEXPECT(a->qdisc->ops == &noqueue_qdisc_ops);
  net_device_ops loop_ops = ktest::test_nic_ops;
  loop_ops.ndo_start_xmit = looping_xmit;
  net_device_ops refuse_ops = ktest::test_nic_ops;
  refuse_ops.ndo_start_xmit = refusing_xmit;
  char two[80], self[80], asks[80];
  snprintf(two, sizeof two, "Dead loop on virtual device %s, fix it urgently!\n", b->name);
  snprintf(self, sizeof self, "Dead loop on virtual device %s, fix it urgently!\n", a->name);
  snprintf(asks, sizeof asks, "Virtual device %s asks to queue packet!\n", a->name);

  const struct {
    const char* name;
    const net_device_ops* ops;
    bool lockless;
    net_device* peer;
    int calls;  // driver transmits before the packet is dropped
    const char* log;
  } rows[] = {
      // Without queue locks nothing but the depth tells: eleven nested
      // transmits, alternating a, b, a, ...; the twelfth (on b) is one too many.
      {"two lockless devices sending into each other", &loop_ops, true, b, 11, two},
      // A held queue lock tells at once.
      {"two devices sending into each other", &loop_ops, false, b, 2, self},
      {"a device sending into itself", &loop_ops, false, a, 1, self},
      {"a queueless driver that reports busy", &refuse_ops, false, b, 1, asks},
  };
  for (const auto& r : rows) {
    a->netdev_ops = b->netdev_ops = r.ops;
    u64 lltx = r.lockless ? NETIF_F_LLTX : 0;
    a->features = (a->features & ~NETIF_F_LLTX) | lltx;
    b->features = (b->features & ~NETIF_F_LLTX) | lltx;
    loop_peer[0] = a;
    loop_peer[1] = r.peer;
    loop_calls = 0;
    auto mark = ktest::log_mark();
    int rc = dev_queue_xmit(frame_for(a));
    bool ok = loop_calls == r.calls && strstr(ktest::log_since(mark), r.log);
    if (r.ops == &refuse_ops) ok &= rc == -ENETDOWN;
    if (!ok) ktest::fail(__FILE__, __LINE__, r.name);
  }
  a->netdev_ops = b->netdev_ops = &ktest::test_nic_ops;
  a->features &= ~NETIF_F_LLTX;
  b->features &= ~NETIF_F_LLTX;
  KEXPECT_EQ(dev_queue_xmit(frame_for(a)), NET_XMIT_SUCCESS);
  KEXPECT_EQ(skb_queue_len(&ktest::nic_of(a)->sent), 1u);
  ktest::remove_test_nic(b);
  ktest::remove_test_nic(a);
}

// A sender that found the qdisc before it was destroyed may still read it
// until the grace period ends: the memory is given back only then.
KTEST(net_sched, a_destroyed_qdisc_stays_readable_until_the_grace_period) {
  net_device* dev = open_test_nic(62, 1000);
  KASSERT(dev != nullptr);
  Qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
  KASSERT(q != nullptr);
  KEXPECT_EQ(q->enqueue(frame_for(dev), q), NET_XMIT_SUCCESS);
  rcu_read_lock();
  qdisc_destroy(q);
  KEXPECT(q->ops == &pfifo_fast_ops);
  KEXPECT_EQ(q->qlen, 0u);
  rcu_read_unlock();
  rcu_barrier();
  ktest::remove_test_nic(dev);
}

// Closing devices together: every active qdisc is parked on noop_qdisc,
// marked deactivated and emptied, and the watchdog stops with no queue
// left frozen; the packets a stalled driver left queued are freed.
KTEST(net_sched, closing_devices_together_deactivates_all_their_qdiscs) {
  net_device* devs[2] = {open_test_nic(63, 100), open_test_nic(64, 100, 2)};
  KASSERT(devs[0] != nullptr && devs[1] != nullptr);
  Qdisc* roots[2];
  list_head head = {&head, &head};
  for (int i = 0; i < 2; ++i) {
    net_device* dev = devs[i];
    ktest::nic_of(dev)->stalled = true;
    for (int n = 0; n < 3; ++n) dev_queue_xmit(frame_for(dev));
    KEXPECT(timer_pending(&dev->watchdog_timer));
    u32 queued = 0;
    for (u32 t = 0; t < dev->num_tx_queues; ++t) queued += qdisc_qlen(netdev_get_tx_queue(dev, t)->qdisc);
    KEXPECT(queued > 0);
    roots[i] = netdev_get_tx_queue(dev, 0)->qdisc;
    list_add_tail(&dev->unreg_list, &head);
  }
  rtnl_lock();
  dev_close_many(&head);
  rtnl_unlock();
  for (int i = 0; i < 2; ++i) {
    net_device* dev = devs[i];
    for (u32 t = 0; t < dev->num_tx_queues; ++t) {
      netdev_queue* txq = netdev_get_tx_queue(dev, t);
      KEXPECT(txq->qdisc == &noop_qdisc);
      KEXPECT(test_bit(__QDISC_STATE_DEACTIVATED, &txq->qdisc_sleeping->state));
      KEXPECT_EQ(qdisc_qlen(txq->qdisc_sleeping), 0u);
      KEXPECT(!test_bit(__QUEUE_STATE_FROZEN, &txq->state));
    }
    KEXPECT(roots[i]->gso_skb == nullptr);
    KEXPECT(!timer_pending(&dev->watchdog_timer));
    KEXPECT(!(dev->flags & IFF_UP));
  }
  list_del(&head);
  for (net_device* dev : devs) ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
