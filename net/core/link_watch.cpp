// Link watching: carrier and dormant changes of a device are collected and
// turned into its operational state by a work item, at once for urgent
// events and otherwise at most once a second.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

spinlock lweventlist_lock;
list_head lweventlist = {&lweventlist, &lweventlist};
u32 linkwatch_nextevent;
u32 linkwatch_flags;
constexpr int LW_URGENT = 0;

void linkwatch_event(work_struct*);
delayed_work linkwatch_work;
bool linkwatch_work_ready;

delayed_work* lw_work() {
  if (!linkwatch_work_ready) {
    INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event);
    linkwatch_work_ready = true;
  }
  return &linkwatch_work;
}

bool linkwatch_urgent_event(const net_device* dev) {
  if (!netif_running(dev)) return false;
  if (dev->ifindex != dev->iflink) return true;
  if (!netif_carrier_ok(dev)) return false;
  // Some queue still waits for its qdisc to be activated.
  for (u32 i = 0; i < dev->num_tx_queues; ++i)
    if (dev->_tx[i].qdisc != dev->_tx[i].qdisc_sleeping) return true;
  return false;
}

void linkwatch_schedule_work(bool urgent) {
  u32 delay = linkwatch_nextevent - jiffies;
  if (test_bit(LW_URGENT, &linkwatch_flags)) return;
  if (urgent) {
    if (test_and_set_bit(LW_URGENT, &linkwatch_flags)) return;
    delay = 0;
  }
  if (delay > 1000) delay = 0;
  if (test_bit(LW_URGENT, &linkwatch_flags)) mod_delayed_work(system_wq, lw_work(), 0);
  else schedule_delayed_work(lw_work(), delay);
}

void rfc2863_policy(net_device* dev) {
  u8 operstate = default_operstate(dev);
  if (operstate == dev->operstate) return;
  write_lock_bh(&dev_base_lock);
  switch (dev->link_mode) {
    case IF_LINK_MODE_DORMANT:
      if (operstate == IF_OPER_UP) operstate = IF_OPER_DORMANT;
      break;
    default:
      break;
  }
  dev->operstate = operstate;
  write_unlock_bh(&dev_base_lock);
}

void linkwatch_do_dev(net_device* dev) {
  dev->state &= ~(1u << __LINK_STATE_LINKWATCH_PENDING);
  rfc2863_policy(dev);
  if (dev->flags & IFF_UP) {
    if (netif_carrier_ok(dev)) dev_activate(dev);
    else dev_deactivate(dev);
    netdev_state_change(dev);
  }
  dev_put(dev);
}

void __linkwatch_run_queue(bool urgent_only) {
  if (!urgent_only) linkwatch_nextevent = jiffies + 1000;
  clear_bit(LW_URGENT, &linkwatch_flags);
  list_head wrk = {&wrk, &wrk};
  spin_lock_irq(&lweventlist_lock);
  list_splice_init(&lweventlist, &wrk);
  while (!list_empty(&wrk)) {
    net_device* dev = list_first_entry(&wrk, net_device, link_watch_list);
    list_del_init(&dev->link_watch_list);
    if (urgent_only && !linkwatch_urgent_event(dev)) {
      list_add_tail(&dev->link_watch_list, &lweventlist);
      continue;
    }
    spin_unlock_irq(&lweventlist_lock);
    linkwatch_do_dev(dev);
    spin_lock_irq(&lweventlist_lock);
  }
  if (!list_empty(&lweventlist)) linkwatch_schedule_work(false);
  spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(work_struct*) {
  rtnl_lock();
  // Only urgent events while the last full run is less than a second ago.
  // A next-event mark further off (none yet, or jiffies wrapped past it)
  // allows a full run: read as "not yet", it made the work requeue itself
  // at once for ever, as its delay is clamped the same way.
  u32 ahead = linkwatch_nextevent - jiffies;
  __linkwatch_run_queue(ahead != 0 && ahead <= 1000);
  rtnl_unlock();
}

}  // namespace

u8 default_operstate(const net_device* dev) {
  if (!netif_carrier_ok(dev)) return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
  if (netif_dormant(dev)) return IF_OPER_DORMANT;
  return IF_OPER_UP;
}

void linkwatch_init_dev(net_device* dev) {
  // Handle pre-registration link state changes.
  if (!netif_carrier_ok(dev) || netif_dormant(dev)) rfc2863_policy(dev);
}

void linkwatch_fire_event(net_device* dev) {
  bool urgent = linkwatch_urgent_event(dev);
  if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
    u32 flags = spin_lock_irqsave(&lweventlist_lock);
    if (list_empty(&dev->link_watch_list)) {
      list_add_tail(&dev->link_watch_list, &lweventlist);
      dev_hold(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
  } else if (!urgent) {
    return;
  }
  linkwatch_schedule_work(urgent);
}

void linkwatch_forget_dev(net_device* dev) {
  bool clean = false;
  {
    u32 flags = spin_lock_irqsave(&lweventlist_lock);
    if (!list_empty(&dev->link_watch_list)) {
      list_del_init(&dev->link_watch_list);
      clean = true;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
  }
  if (clean) linkwatch_do_dev(dev);
}

void linkwatch_run_queue() { __linkwatch_run_queue(false); }

void netif_carrier_on(net_device* dev) {
  if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    linkwatch_fire_event(dev);
    if (netif_running(dev)) mod_timer(&dev->watchdog_timer, jiffies + 1);
  }
}

void netif_carrier_off(net_device* dev) {
  if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    if (dev->reg_state == NETREG_UNINITIALIZED) return;
    linkwatch_fire_event(dev);
  }
}

void netif_dormant_on(net_device* dev) {
  if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state)) linkwatch_fire_event(dev);
}

void netif_dormant_off(net_device* dev) {
  if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state)) linkwatch_fire_event(dev);
}

}  // namespace zelvo
