// Address lifetimes: an address given finite lifetimes becomes deprecated
// when its preferred lifetime runs out and is deleted when its valid
// lifetime does. One work item on the system queue ages all addresses; it
// runs again whenever an address is added or its lifetimes change, and
// otherwise when the next address is due, at least every two minutes.
#include <zelvo/jiffies.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rculist.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "devinet_internal.h"

namespace zelvo {

delayed_work check_lifetime_work;

namespace {

constexpr u32 ADDR_CHECK_FREQUENCY = 120 * HZ;
// An address due within this much is treated as due now.
constexpr u32 TIMER_FUZZ_MINUS = HZ / 50;
// A run may be put off by up to this much to land on a whole second.
constexpr u32 TIMER_FUZZ_MAX = HZ / 4;

// Whole seconds since the lifetimes were last set, as of now.
u32 lifetime_age(const inet_ifaddr* ifa, u32 now) { return (now - ifa->ifa_tstamp + TIMER_FUZZ_MINUS) / HZ; }

bool valid_expired(const inet_ifaddr* ifa, u32 age) {
  return ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft;
}

bool preferred_expired(const inet_ifaddr* ifa, u32 age) {
  return ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft;
}

void pull_back(u32* next, u32 when) {
  if (time_before(when, *next)) *next = when;
}

// Whether some address of the chain needs deprecating or deleting; pulls
// next back to the earliest moment one of them will.
bool chain_needs_change(hlist_head* chain, u32 now, u32* next) {
  bool change = false;
  rcu_read_lock();
  inet_ifaddr* ifa;
  hlist_for_each_entry_rcu(ifa, chain, hash) {
    if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
    const u32 age = lifetime_age(ifa, now);
    if (valid_expired(ifa, age)) {
      change = true;
    } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
      continue;
    } else if (age >= ifa->ifa_preferred_lft) {
      pull_back(next, ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ);
      if (!(ifa->ifa_flags & IFA_F_DEPRECATED)) change = true;
    } else {
      pull_back(next, ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ);
    }
  }
  rcu_read_unlock();
  return change;
}

inet_ifaddr** link_of(inet_ifaddr* ifa) {
  for (inet_ifaddr** ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next)
    if (*ifap == ifa) return ifap;
  return nullptr;
}

// Deletes the first address of the chain whose valid lifetime is over and
// deprecates those whose preferred lifetime is over on the way; true when
// it deleted one (the deletion may take other records of the chain with
// it, so the walk starts again from the head).
bool age_chain_once(hlist_head* chain, u32 now) {
  inet_ifaddr* ifa;
  hlist_for_each_entry(ifa, chain, hash) {
    if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
    const u32 age = lifetime_age(ifa, now);
    if (valid_expired(ifa, age)) {
      inet_ifaddr** ifap = link_of(ifa);
      if (!ifap) continue;
      __inet_del_ifa(ifa->ifa_dev, ifap, 1, nullptr, 0);
      return true;
    }
    if (preferred_expired(ifa, age) && !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
      ifa->ifa_flags |= IFA_F_DEPRECATED;
      rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
    }
  }
  return false;
}

void check_lifetime(work_struct*) {
  const u32 now = jiffies;
  u32 next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
  for (hlist_head& chain : inet_addr_lst) {
    if (!chain_needs_change(&chain, now, &next)) continue;
    rtnl_lock();
    while (age_chain_once(&chain, now)) {}
    rtnl_unlock();
  }
  const u32 next_sec = round_jiffies_up(next);
  u32 next_sched = time_before(next_sec, next + TIMER_FUZZ_MAX) ? next_sec : next;
  const u32 later = jiffies;
  if (time_before(next_sched, later + HZ)) next_sched = later + HZ;
  queue_delayed_work(system_wq, &check_lifetime_work, next_sched - later);
}

}  // namespace

void check_lifetime_start() {
  INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
  schedule_delayed_work(&check_lifetime_work, 0);
}

void requeue_check_lifetime() { mod_delayed_work(system_wq, &check_lifetime_work, 0); }

void set_ifa_lifetime(inet_ifaddr* ifa, u32 valid_lft, u32 prefered_lft) {
  constexpr u32 cap = 2147483647u / 1000;
  ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
  if (valid_lft == INFINITY_LIFE_TIME) {
    ifa->ifa_flags |= IFA_F_PERMANENT;
  } else {
    ifa->ifa_valid_lft = valid_lft < cap ? valid_lft : cap;
  }
  if (prefered_lft != INFINITY_LIFE_TIME) {
    ifa->ifa_preferred_lft = prefered_lft < cap ? prefered_lft : cap;
    if (!prefered_lft) ifa->ifa_flags |= IFA_F_DEPRECATED;
  } else {
    ifa->ifa_preferred_lft = prefered_lft;
  }
  ifa->ifa_tstamp = jiffies;
  if (!ifa->ifa_cstamp) ifa->ifa_cstamp = ifa->ifa_tstamp;
}

}  // namespace zelvo
