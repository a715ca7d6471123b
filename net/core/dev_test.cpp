// Devices: registration with its notifier order and vetoes rolled back,
// the wait for the last references, the transmit path through pfifo_fast
// and the watchdog of a stalled driver, and lo's counters.
#include <zelvo/bottom_half.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net_sched.h>
#include <zelvo/notifier.h>
#include <zelvo/smp.h>

#include <zelvo/ktest_log.h>
#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

// A subscriber that records the events it sees and may veto one.
struct recorder {
  notifier_block nb;
  u32 events[32];
  int count;
  u32 veto_event;
  const char* only;  // the device name it watches
};

int notifier_from_errno(int err) { return NOTIFY_STOP_MASK | (NOTIFY_OK - err); }

recorder* rec_of(notifier_block* nb) { return container_of(nb, recorder, nb); }

int record(notifier_block* nb, u32 event, void* ptr) {
  recorder* r = rec_of(nb);
  auto* dev = static_cast<net_device*>(ptr);
  if (r->only && strcmp(dev->name, r->only)) return NOTIFY_DONE;
  if (r->count < 32) r->events[r->count++] = event;
  if (event == r->veto_event) return notifier_from_errno(-EADDRINUSE);
  return NOTIFY_DONE;
}

KTEST(net_dev, notifier_order_and_vetoed_registration_rolled_back) {
  net_device* up_nic = ktest::add_test_nic(40);
  KASSERT(up_nic != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_open(up_nic), 0);
  rtnl_unlock();
  // A new subscriber is replayed every device (registered, then up).
  recorder r = {{record, nullptr, 0}, {}, 0, 0, up_nic->name};
  KEXPECT_EQ(register_netdevice_notifier(&r.nb), 0);
  KEXPECT_EQ(r.count, 2);
  KEXPECT_EQ(r.events[0], NETDEV_REGISTER);
  KEXPECT_EQ(r.events[1], NETDEV_UP);
  r.count = 0;
  rtnl_lock();
  dev_close(up_nic);
  rtnl_unlock();
  KEXPECT_EQ(r.count, 2);
  KEXPECT_EQ(r.events[0], NETDEV_GOING_DOWN);
  KEXPECT_EQ(r.events[1], NETDEV_DOWN);
  KEXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);

  // A veto of the registration event: the device is taken out again.
  recorder v = {{record, nullptr, 0}, {}, 0, NETDEV_REGISTER, "zt_veto"};
  v.only = nullptr;
  v.veto_event = 0;
  KEXPECT_EQ(register_netdevice_notifier(&v.nb), 0);
  v.veto_event = NETDEV_REGISTER;
  v.only = "zt_veto";
  v.count = 0;
  net_device* dev = alloc_etherdev(sizeof(ktest::test_nic));
  KASSERT(dev != nullptr);
  strcpy(dev->name, "zt_veto");
  dev->netdev_ops = &ktest::test_nic_ops;
  skb_queue_head_init(&ktest::nic_of(dev)->sent);
  KEXPECT_EQ(register_netdev(dev), -EADDRINUSE);
  KEXPECT(dev_get_by_name(&init_net, "zt_veto") == nullptr);
  KEXPECT_EQ(v.count, 3);
  KEXPECT_EQ(v.events[0], NETDEV_POST_INIT);
  KEXPECT_EQ(v.events[1], NETDEV_REGISTER);
  KEXPECT_EQ(v.events[2], NETDEV_UNREGISTER);
  free_netdev(dev);
  KEXPECT_EQ(unregister_netdevice_notifier(&v.nb), 0);

  // A veto while a subscriber is replayed devices: it is unsubscribed and
  // the devices it was told about are taken back in reverse.
  recorder late = {{record, nullptr, 0}, {}, 0, NETDEV_REGISTER, up_nic->name};
  KEXPECT_EQ(register_netdevice_notifier(&late.nb), -EADDRINUSE);
  ktest::remove_test_nic(up_nic);
  KEXPECT_EQ(late.count, 1);  // gone from the chain: no unregister event
}

int uninits;
void count_uninit(net_device*) { uninits++; }
int vid_op(net_device*, u16) { return 0; }

// A device filtering VLANs in hardware registers only with both filter
// operations; refused, its driver's uninit undoes the init.
KTEST(net_dev, vlan_filtering_device_needs_both_filter_operations) {
  ktest::net_up();
  const struct {
    u64 hw_features;
    bool add, kill;
    int result;
  } rows[] = {
      {NETIF_F_HW_VLAN_FILTER, true, false, -EINVAL},
      {NETIF_F_HW_VLAN_FILTER, false, true, -EINVAL},
      {NETIF_F_HW_VLAN_FILTER, true, true, 0},
      {0, false, false, 0},
  };
  for (const auto& r : rows) {
    net_device_ops ops = ktest::test_nic_ops;
    ops.ndo_uninit = count_uninit;
    if (r.add) ops.ndo_vlan_id_add = vid_op;
    if (r.kill) ops.ndo_vlan_id_kill = vid_op;
    net_device* dev = alloc_etherdev(sizeof(ktest::test_nic));
    KASSERT(dev != nullptr);
    strcpy(dev->name, "zt_vlan");
    dev->netdev_ops = &ops;
    dev->hw_features = r.hw_features;
    skb_queue_head_init(&ktest::nic_of(dev)->sent);
    uninits = 0;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(register_netdev(dev), r.result);
    KEXPECT_EQ(strstr(ktest::log_since(mark), "netdevice: zt_vlan\nBuggy VLAN acceleration in driver!") != nullptr,
               r.result != 0);
    if (r.result) {
      KEXPECT_EQ(uninits, 1);
      KEXPECT(dev_get_by_name(&init_net, "zt_vlan") == nullptr);
      free_netdev(dev);
    } else {
      ktest::remove_test_nic(dev);
    }
  }
}

// The features a device leaves registration with: segmentation and
// receive merging for all; the cache-bypassing copy changeable except on
// loopback and on by default only with a checksum feature; high memory
// for VLANs above; and the dependencies fixed (gather without a checksum
// is dropped, software segmentation without gather). The hardware address becomes the permanent one.
KTEST(net_dev, registration_settles_the_device_features) {
  ktest::net_up();
  constexpr u64 base = NETIF_F_GSO | NETIF_F_GRO;
  const struct {
    const char* what;
    u32 flags;
    u64 features, hw_features;
    u64 want_features, want_hw, want_wanted;
  } rows[] = {
      {"checksumming nic", 0, NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_SG,
       base | NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_NOCACHE_COPY, base | NETIF_F_SG | NETIF_F_NOCACHE_COPY,
       base | NETIF_F_SG | NETIF_F_NOCACHE_COPY},
      {"plain nic", 0, 0, 0, NETIF_F_GRO, base | NETIF_F_NOCACHE_COPY, base},
      {"gather without checksum", 0, NETIF_F_SG, NETIF_F_SG, NETIF_F_GRO, base | NETIF_F_SG | NETIF_F_NOCACHE_COPY,
       base | NETIF_F_SG},
      {"loopback", IFF_LOOPBACK, NETIF_F_SG | NETIF_F_HW_CSUM, 0, base | NETIF_F_SG | NETIF_F_HW_CSUM, base, base},
  };
  for (const auto& r : rows) {
    net_device* dev = alloc_etherdev(sizeof(ktest::test_nic));
    KASSERT(dev != nullptr);
    strcpy(dev->name, "zt_feat");
    dev->netdev_ops = &ktest::test_nic_ops;
    dev->flags |= r.flags;
    dev->features = r.features;
    dev->hw_features = r.hw_features;
    dev->vlan_features = NETIF_F_SG;
    const u8 addr[ETH_ALEN] = {0x00, 0x5a, 0, 0, 0, 0x77};
    memcpy(dev->dev_addr, addr, ETH_ALEN);
    skb_queue_head_init(&ktest::nic_of(dev)->sent);
    KASSERT_EQ(register_netdev(dev), 0);
    KEXPECT_EQ(dev->features, r.want_features);
    KEXPECT_EQ(dev->hw_features, r.want_hw);
    KEXPECT_EQ(dev->wanted_features, r.want_wanted);
    KEXPECT_EQ(dev->vlan_features, NETIF_F_SG | NETIF_F_HIGHDMA);
    KEXPECT_EQ(memcmp(dev->perm_addr, addr, ETH_ALEN), 0);
    ktest::remove_test_nic(dev);
  }
}

KTEST(net_dev, unregister_waits_for_last_reference) {
  net_device* dev = ktest::add_test_nic(41);
  KASSERT(dev != nullptr);
  dev_hold(dev);
  u32 saved = netdev_wait_allrefs_warning_ticks;
  netdev_wait_allrefs_warning_ticks = 300;
  auto mark = ktest::log_mark();
  bool done = false;
  KEXPECT(ktest::run_in_thread(
      [&] {
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        done = true;
      },
      4000, [&] {
        ktest::tick_once();
        // Let go once the complaint was made.
        if (strstr(ktest::log_since(mark), "to become free. Usage count = 1"))
          if (netdev_refcnt_read(dev) == 1) dev_put(dev);
      }));
  KEXPECT(done);
  KEXPECT(strstr(ktest::log_since(mark), "to become free. Usage count = 1") != nullptr);
  netdev_wait_allrefs_warning_ticks = saved;
  skb_queue_purge(&ktest::nic_of(dev)->sent);
  free_netdev(dev);
}

sk_buff* frame_for(net_device* dev, u32 priority) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 60);
  skb->dev = dev;
  skb->priority = priority;
  return skb;
}

KTEST(net_dev, pfifo_fast_and_the_watchdog_of_a_stalled_driver) {
  net_device* dev = ktest::add_test_nic(42);
  KASSERT(dev != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_open(dev), 0);
  rtnl_unlock();
  KEXPECT(dev->qdisc && dev->qdisc->ops == &pfifo_fast_ops);
  ktest::test_nic* nic = ktest::nic_of(dev);

  // The driver refuses: packets wait in their bands, interactive first.
  nic->stalled = true;
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 0)), NET_XMIT_SUCCESS);  // band 1: held by the driver
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 2)), NET_XMIT_SUCCESS);  // band 2 (bulk)
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 6)), NET_XMIT_SUCCESS);  // band 0 (interactive)
  KEXPECT_EQ(skb_queue_len(&nic->sent), 0u);
  KEXPECT(netif_queue_stopped(dev));

  // The watchdog fires once the queue stayed stopped past its time-out.
  auto mark = ktest::log_mark();
  dev_watchdog(reinterpret_cast<unsigned long>(dev));
  KEXPECT_EQ(nic->timeouts, 0);
  netdev_get_tx_queue(dev, 0)->trans_start = jiffies - 1000;
  dev_watchdog(reinterpret_cast<unsigned long>(dev));
  KEXPECT_EQ(nic->timeouts, 1);
  char line[64];
  snprintf(line, sizeof line, "NETDEV WATCHDOG: %s (): transmit queue 0 timed out\n", dev->name);
  KEXPECT_STREQ(ktest::log_since(mark), line);

  // The woken queue drains from the transmit softirq, with nothing more
  // sent to wake it: the refused packet, then by band.
  KEXPECT(!netif_queue_stopped(dev));
  do_softirq();
  KEXPECT_EQ(skb_queue_len(&nic->sent), 3u);
  sk_buff* first = skb_dequeue(&nic->sent);
  sk_buff* second = skb_dequeue(&nic->sent);
  sk_buff* third = skb_dequeue(&nic->sent);
  KEXPECT_EQ(first->priority, 0u);
  KEXPECT_EQ(second->priority, 6u);
  KEXPECT_EQ(third->priority, 2u);
  kfree_skb(first);
  kfree_skb(second);
  kfree_skb(third);

  // A queue holding tx_queue_len packets (the one the driver refused
  // among them) drops the next.
  nic->stalled = true;
  dev->tx_queue_len = 2;
  dev_queue_xmit(frame_for(dev, 0));
  dev_queue_xmit(frame_for(dev, 0));
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 0)), NET_XMIT_DROP);
  KEXPECT_EQ(dev->qdisc->drops, 1u);
  nic->stalled = false;
  ktest::remove_test_nic(dev);
}

// Hardware that goes away stops every queue of the running device: what
// is sent meanwhile waits in the qdiscs and leaves once it is back, with
// the watchdog armed (its default time-out rounded to a whole second).
KTEST(net_dev, detached_hardware_holds_packets_until_attached) {
  net_device* dev = ktest::open_test_nic(43, 1000, 2);
  KASSERT(dev != nullptr);
  ktest::test_nic* nic = ktest::nic_of(dev);
  del_timer_sync(&dev->watchdog_timer);
  netif_device_detach(dev);
  KEXPECT(!netif_device_present(dev));
  for (u32 i = 0; i < 2; ++i) KEXPECT(netif_tx_queue_stopped(netdev_get_tx_queue(dev, i)));
  KEXPECT_EQ(dev_queue_xmit(frame_for(dev, 0)), NET_XMIT_SUCCESS);
  KEXPECT_EQ(skb_queue_len(&nic->sent), 0u);

  dev->watchdog_timeo = 0;
  netif_device_attach(dev);
  KEXPECT(netif_device_present(dev));
  for (u32 i = 0; i < 2; ++i) KEXPECT(!netif_tx_queue_stopped(netdev_get_tx_queue(dev, i)));
  do_softirq();
  KEXPECT_EQ(skb_queue_len(&nic->sent), 1u);
  KEXPECT_EQ(dev->watchdog_timeo, 5000);
  KEXPECT(timer_pending(&dev->watchdog_timer));
  u32 expires = dev->watchdog_timer.expires;
  KEXPECT(time_after_eq(expires, jiffies + 5000 - HZ / 4) && time_before_eq(expires, jiffies + 5000 + HZ));

  // A device that is down only changes its presence.
  rtnl_lock();
  dev_close(dev);
  rtnl_unlock();
  netif_tx_start_all_queues(dev);
  netif_device_detach(dev);
  KEXPECT(!netif_device_present(dev));
  KEXPECT(!netif_tx_queue_stopped(netdev_get_tx_queue(dev, 1)));
  netif_device_attach(dev);
  KEXPECT(netif_device_present(dev));
  KEXPECT(!timer_pending(&dev->watchdog_timer));
  ktest::remove_test_nic(dev);
}

// A transmit through lo lands on this CPU's backlog; counters are per CPU
// and summed, and a packet the backlog drops is not counted.
KTEST(net_dev, lo_sums_both_cpus_and_skips_backlog_drops) {
  ktest::net_up();
  net_device* lo = init_net.loopback_dev;
  KASSERT(lo != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_open(lo), 0);
  rtnl_unlock();
  rtnl_link_stats64 before;
  dev_get_stats(lo, &before);

  auto frame = [&](u32 len) {
    sk_buff* skb = alloc_skb(len + 16, GFP_KERNEL);
    skb_reserve(skb, 2);
    u8* p = skb_put(skb, len);
    memset(p, 0, len);
    p[12] = 0x08;  // type IPv4
    skb->dev = lo;
    return skb;
  };
  auto send = [&](u32 len) { return dev_queue_xmit(frame(len)); };
  KEXPECT_EQ(send(100), NET_XMIT_SUCCESS);
  // The other CPU's counters count too: this thread claims CPU 1 for one
  // send, so the packet is counted (and queued) there. It goes to lo's
  // driver directly: the transmit taps other tests left would clone it
  // from the slab of a CPU that does not run.
  int own = smp_processor_id();
  sk_buff* skb = frame(50);
  local_bh_disable();
  current_thread_info()->cpu = 1 - own;
  lo->netdev_ops->ndo_start_xmit(skb, lo);
  current_thread_info()->cpu = own;
  local_bh_enable();
  skb_queue_purge(&softnet_data_of(1 - own)->input_pkt_queue);
  rtnl_link_stats64 after;
  dev_get_stats(lo, &after);
  KEXPECT_EQ(after.tx_packets - before.tx_packets, 2u);
  KEXPECT_EQ(after.rx_packets - before.rx_packets, 2u);
  KEXPECT_EQ(after.tx_bytes - before.tx_bytes, 122u);  // Ethernet headers pulled by the classification
  // A full backlog drops the packet without counting it.
  int saved = netdev_max_backlog;
  netdev_max_backlog = 0;
  softnet_data* sd = softnet_data_of(smp_processor_id());
  u32 dropped = sd->dropped;
  local_bh_disable();
  send(100);
  send(100);
  local_bh_enable();
  KEXPECT_EQ(sd->dropped, dropped + 1);
  netdev_max_backlog = saved;
  dev_get_stats(lo, &before);
  KEXPECT_EQ(before.tx_packets, after.tx_packets + 1);
  net_rx_action_run();
  rtnl_lock();
  dev_close(lo);
  rtnl_unlock();
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// Carrier changes reach the operational state through the link-watch work,
// and a running device announces them.
KTEST(net_dev, link_watch_states) {
  net_device* dev = ktest::add_test_nic(43);
  KASSERT(dev != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_open(dev), 0);
  rtnl_unlock();
  ktest::netlink_listener mon(NETLINK_ROUTE, 1u << (RTNLGRP_LINK - 1));
  netif_carrier_off(dev);
  KEXPECT(!netif_carrier_ok(dev));
  KEXPECT_EQ(dev->operstate, IF_OPER_UNKNOWN);  // not yet: the work runs later
  rtnl_lock();
  linkwatch_run_queue();
  rtnl_unlock();
  KEXPECT_EQ(dev->operstate, IF_OPER_DOWN);
  KEXPECT_EQ(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), 0u);
  KEXPECT(mon.pending() >= 1u);
  KEXPECT(dev->_tx[0].qdisc == &noop_qdisc);  // the link's loss deactivates
  // Opened without carrier, the queues wait for the link.
  rtnl_lock();
  dev_close(dev);
  KEXPECT_EQ(dev_open(dev), 0);
  rtnl_unlock();
  KEXPECT(dev->_tx[0].qdisc == &noop_qdisc);
  netif_dormant_on(dev);
  netif_carrier_on(dev);
  rtnl_lock();
  linkwatch_run_queue();
  rtnl_unlock();
  KEXPECT_EQ(dev->operstate, IF_OPER_DORMANT);
  netif_dormant_off(dev);
  rtnl_lock();
  linkwatch_run_queue();
  rtnl_unlock();
  KEXPECT_EQ(dev->operstate, IF_OPER_UP);
  KEXPECT_EQ(dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), IFF_RUNNING | IFF_LOWER_UP);
  KEXPECT(dev->_tx[0].qdisc != &noop_qdisc && dev->_tx[0].qdisc == dev->_tx[0].qdisc_sleeping);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
