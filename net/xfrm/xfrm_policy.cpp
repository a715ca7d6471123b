// The security policy database: policies of each direction in a hash table
// by exact selector or a list of the others, kept in priority order, and in
// a table by index; insert, find, delete, flush, and the lifetime checks.
#include "xfrm_policy_tables.h"
#include "xfrm_state_tables.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/net_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>

namespace zelvo {

namespace {

// Shared by all directions; the direction goes into the low three bits.
u32 index_generator;

}  // namespace

int xfrm_policy_count(int dir) {
  if (dir < 0 || dir >= XFRM_POLICY_DIRS) return 0;
  return static_cast<int>(__atomic_load_n(&xfrm_spd.policy_count[dir], __ATOMIC_RELAXED));
}

// ---- Life of a policy --------------------------------------------------------------------

namespace {

void xfrm_policy_timer(unsigned long data);

bool valid_dir(int dir) { return dir >= 0 && dir < XFRM_POLICY_DIRS; }

bool index_in_use(u32 index) {
  xfrm_policy* p;
  hlist_for_each_entry(p, &xfrm_spd.by_index[xfrm_policy_index_bucket(index, xfrm_spd.index_hmask)], by_index_link) {
    if (p->index == index) return true;
  }
  return false;
}

hlist_head* index_chain(u32 index) {
  return &xfrm_spd.by_index[xfrm_policy_index_bucket(index, xfrm_spd.index_hmask)];
}

// (Re)arms the lifetime check, the pending timer holding a reference.
void policy_arm_timer(xfrm_policy* p, u32 delay) {
  if (!mod_timer(&p->expiry_timer, jiffies + delay)) xfrm_pol_hold(p);
}

}  // namespace

u32 xfrm_gen_index(int dir) {
  for (;;) {
    u32 index = index_generator | static_cast<u32>(dir);
    index_generator += 8;
    if (index == 0) index = 8;
    if (!index_in_use(index)) return index;
  }
}

xfrm_policy* xfrm_policy_alloc(net*, gfp_t gfp) {
  auto* pol = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
  if (!pol) return nullptr;
  INIT_LIST_HEAD(&pol->walk.all_link);
  INIT_HLIST_NODE(&pol->by_selector_link);
  INIT_HLIST_NODE(&pol->by_index_link);
  atomic_set(&pol->refcnt, 1);
  setup_timer(&pol->expiry_timer, xfrm_policy_timer, reinterpret_cast<unsigned long>(pol));
  xfrm_policy_queue_init(pol);
  pol->flow_object.ops = &xfrm_policy_fc_ops;
  return pol;
}

// The last reference can only go once the database and the timer have
// let go of the policy: anything else is a reference-count fault, which
// would leave freed memory in the tables. A policy never linked (its
// creator's insert failed) is freed like a killed one.
void xfrm_policy_destroy(xfrm_policy* pol) {
  BUG_ON(!hlist_unhashed(&pol->by_selector_link));
  BUG_ON(timer_pending(&pol->expiry_timer));
  BUG_ON(timer_pending(&pol->hold_timer));
  kfree(pol);
}

void __xfrm_policy_link(xfrm_policy* pol, int dir) {
  list_add(&pol->walk.all_link, &xfrm_spd.all);
  hlist_add_head(&pol->by_selector_link, policy_hash_bysel(&init_net, &pol->selector, pol->family, dir));
  hlist_add_head(&pol->by_index_link, index_chain(pol->index));
  xfrm_spd.policy_count[dir]++;
  xfrm_pol_hold(pol);
  if (xfrm_policy_table_may_grow(dir)) schedule_work(&xfrm_spd.resize_work);
}

xfrm_policy* __xfrm_policy_unlink(xfrm_policy* pol, int dir) {
  if (hlist_unhashed(&pol->by_selector_link)) return nullptr;
  hlist_del_init(&pol->by_selector_link);
  hlist_del_init(&pol->by_index_link);
  list_del_init(&pol->walk.all_link);
  xfrm_spd.policy_count[dir]--;
  return pol;
}

void xfrm_policy_kill(xfrm_policy* pol) {
  __atomic_store_n(&pol->walk.dead, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&pol->generation, 1, __ATOMIC_RELAXED);
  atomic_inc(&flow_cache_genid);  // decisions cached for it are redone
  xfrm_policy_queue_stop(pol);
  if (del_timer(&pol->expiry_timer)) xfrm_pol_put(pol);
  xfrm_pol_put(pol);
}

// ---- Insert ----------------------------------------------------------------------------

namespace {

bool same_selector(const xfrm_selector* a, const xfrm_selector* b) { return !memcmp(a, b, sizeof(*a)); }

// Whether an existing policy is the one a new policy replaces: the same
// type and selector, and the same mark or, at the same priority, a mark
// the new one covers.
bool policy_equivalent(const xfrm_policy* old, const xfrm_policy* pol) {
  if (old->type != pol->type || !same_selector(&old->selector, &pol->selector)) return false;
  if (pol->mark_value == old->mark_value && pol->mark_mask == old->mark_mask) return true;
  return (pol->mark_value & pol->mark_mask & old->mark_mask) == old->mark_value && pol->priority == old->priority;
}

struct insert_place {
  xfrm_policy* replaced;      // the equivalent policy, if any
  xfrm_policy* insert_after;  // null: at the chain's head
};

// Where a new policy goes in its chain, which stays in ascending priority
// with newer policies behind older ones of the same priority.
insert_place find_insert_place(hlist_head* chain, const xfrm_policy* pol) {
  insert_place at{nullptr, nullptr};
  xfrm_policy* p;
  hlist_for_each_entry(p, chain, by_selector_link) {
    bool equivalent = policy_equivalent(p, pol);
    if (equivalent && !at.replaced) {
      at.replaced = p;
      if (pol->priority > p->priority) continue;
      break;
    }
    // The chain never holds two equivalent policies when every insertion
    // comes through here.
    WARN_ON(equivalent);
    if (pol->priority >= p->priority) at.insert_after = p;
    else if (at.replaced) break;
  }
  return at;
}

}  // namespace

int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl) {
  if (dir < 0 || dir >= XFRM_POLICY_MAX) return -EINVAL;
  insert_place at;
  bool grow;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    hlist_head* chain = policy_hash_bysel(&init_net, &policy->selector, policy->family, dir);
    at = find_insert_place(chain, policy);
    if (at.replaced && excl) return -EEXIST;
    if (at.insert_after) hlist_add_behind(&policy->by_selector_link, &at.insert_after->by_selector_link);
    else hlist_add_head(&policy->by_selector_link, chain);
    xfrm_pol_hold(policy);
    xfrm_spd.policy_count[dir]++;
    atomic_inc(&flow_cache_genid);  // cached decisions and routes may now differ
    rt_cache_flush(&init_net);
    if (at.replaced) {
      xfrm_policy_requeue(at.replaced, policy);
      __xfrm_policy_unlink(at.replaced, dir);
      policy->index = at.replaced->index;  // the replacement keeps the index
    } else {
      policy->index = xfrm_gen_index(dir);
    }
    hlist_add_head(&policy->by_index_link, index_chain(policy->index));
    policy->lifetime_current.add_time = get_seconds();
    policy->lifetime_current.use_time = 0;
    policy_arm_timer(policy, 1000);
    list_add(&policy->walk.all_link, &xfrm_spd.all);
    grow = xfrm_policy_table_may_grow(dir);
  }
  if (at.replaced) xfrm_policy_kill(at.replaced);
  else if (grow) schedule_work(&xfrm_spd.resize_work);
  return 0;
}

// ---- Find, delete, flush ----------------------------------------------------------------

namespace {

bool policy_fits(const xfrm_policy* p, u8 type, u32 mark) {
  return p->type == type && (mark & p->mark_mask) == p->mark_value;
}

// The found policy with a reference for the caller; unlinked when del is
// set and killed once the lock is dropped.
xfrm_policy* take_found(xfrm_policy* p, int dir, int del) {
  xfrm_pol_hold(p);
  if (del) __xfrm_policy_unlink(p, dir);
  return p;
}

}  // namespace

xfrm_policy* xfrm_policy_bysel_ctx(net* n, u32 mark, u8 type, int dir, const xfrm_selector* sel, void*, int del,
                                   int* err) {
  *err = valid_dir(dir) ? 0 : -EINVAL;
  if (*err) return nullptr;
  xfrm_policy* found = nullptr;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    xfrm_policy* p;
    hlist_for_each_entry(p, policy_hash_bysel(n, sel, sel->family, dir), by_selector_link) {
      if (!policy_fits(p, type, mark) || !same_selector(&p->selector, sel)) continue;
      found = take_found(p, dir, del);
      break;
    }
  }
  if (found && del) xfrm_policy_kill(found);
  return found;
}

xfrm_policy* xfrm_policy_byid(net*, u32 mark, u8 type, int dir, u32 id, int del, int* err) {
  *err = valid_dir(dir) ? 0 : -EINVAL;
  if (*err) return nullptr;
  if ((id & 7) != static_cast<u32>(dir)) {
    *err = -ENOENT;
    return nullptr;
  }
  xfrm_policy* found = nullptr;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    xfrm_policy* p;
    hlist_for_each_entry(p, index_chain(id), by_index_link) {
      if (p->index != id || !policy_fits(p, type, mark)) continue;
      found = take_found(p, dir, del);
      break;
    }
  }
  if (found && del) xfrm_policy_kill(found);
  return found;
}

int xfrm_policy_delete(xfrm_policy* pol, int dir) {
  if (!valid_dir(dir)) return -EINVAL;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    if (!__xfrm_policy_unlink(pol, dir)) return -ENOENT;
  }
  xfrm_policy_kill(pol);
  return 0;
}

namespace {

xfrm_policy* first_of_type(hlist_head* chain, u8 type) {
  xfrm_policy* p;
  hlist_for_each_entry(p, chain, by_selector_link) {
    if (p->type == type) return p;
  }
  return nullptr;
}

// Unlinks the next policy of the type in a main direction (lock held):
// the inexact list first, then the buckets from the highest down.
xfrm_policy* unlink_next_of_type(int dir, u8 type) {
  xfrm_policy* p = first_of_type(&xfrm_spd.inexact[dir], type);
  const xfrm_policy_hash& h = xfrm_spd.by_selector[dir];
  for (u32 i = h.hmask + 1; !p && i-- > 0;) p = first_of_type(&h.table[i], type);
  return p ? __xfrm_policy_unlink(p, dir) : nullptr;
}

}  // namespace

int xfrm_policy_flush(net*, u8 type, bool) {
  int deleted = 0;
  for (int dir = 0; dir < XFRM_POLICY_MAX; ++dir) {
    for (;;) {
      xfrm_policy* p;
      {
        spin_guard_bh g(&xfrm_policy_lock);
        p = unlink_next_of_type(dir, type);
      }
      if (!p) break;
      xfrm_policy_kill(p);  // without the lock: it stops timers
      ++deleted;
    }
  }
  return deleted ? 0 : -ESRCH;
}

void xfrm_spd_getinfo(net*, xfrmk_spdinfo* si) {
  spin_guard_bh g(&xfrm_policy_lock);
  si->incnt = xfrm_spd.policy_count[XFRM_POLICY_IN];
  si->outcnt = xfrm_spd.policy_count[XFRM_POLICY_OUT];
  si->fwdcnt = xfrm_spd.policy_count[XFRM_POLICY_FWD];
  si->inscnt = xfrm_spd.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_IN];
  si->outscnt = xfrm_spd.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_OUT];
  si->fwdscnt = xfrm_spd.policy_count[XFRM_POLICY_MAX + XFRM_POLICY_FWD];
  si->spdhcnt = xfrm_spd.index_hmask;
  si->spdhmcnt = xfrm_policy_hashmax;
}

// ---- Lifetime check ------------------------------------------------------------------

namespace {

constexpr s32 SOFT_REPEAT_SECONDS = 30;

// Seconds left before a limit counted from `since`, or NO_DEADLINE when
// the limit is not set.
s32 seconds_left(u64 limit, u64 since, u32 now) {
  if (!limit) return NO_DEADLINE;
  return static_cast<s32>(static_cast<u32>(limit) + static_cast<u32>(since) - now);
}

// The lifetime check: a policy past a hard limit is deleted (hard expiry
// to the key managers); past a soft one the key managers are warned, again
// every 30 s; otherwise the check comes back at the nearest deadline.
void xfrm_policy_timer(unsigned long data) {
  auto* p = reinterpret_cast<xfrm_policy*>(data);
  u32 now = get_seconds();
  int dir = static_cast<int>(p->index & 7);
  if (!p->walk.dead) {
    const xfrm_lifetime_cfg& l = p->lifetime_limits;
    u64 used = p->lifetime_current.use_time ? p->lifetime_current.use_time : p->lifetime_current.add_time;
    s32 hard[] = {seconds_left(l.hard_add_seconds, p->lifetime_current.add_time, now),
                  seconds_left(l.hard_use_seconds, used, now)};
    s32 soft[] = {seconds_left(l.soft_add_seconds, p->lifetime_current.add_time, now),
                  seconds_left(l.soft_use_seconds, used, now)};
    s32 next = NO_DEADLINE;
    bool expired = false, warn = false;
    for (s32 t : hard) {
      if (t <= 0) expired = true;
      else if (t < next) next = t;
    }
    if (expired) {
      if (!xfrm_policy_delete(p, dir)) km_policy_expired(p, dir, 1, 0);
      xfrm_pol_put(p);
      return;
    }
    for (s32 t : soft) {
      if (t <= 0) {
        warn = true;
        t = SOFT_REPEAT_SECONDS;
      }
      if (t < next) next = t;
    }
    if (warn) km_policy_expired(p, dir, 0, 0);
    if (next != NO_DEADLINE) policy_arm_timer(p, next >= 2147483 ? 0x7FFFFFFE : static_cast<u32>(next) * 1000);
  }
  xfrm_pol_put(p);
}

}  // namespace

}  // namespace zelvo
