// The security policy database: one list per direction ordered by
// priority, the lookups the output and input paths make, and the check
// that a received packet passed through the associations its policy needs.
#include "xfrm_state_tables.h"

#include <zelvo/errno.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/sched.h>
#include <zelvo/sock.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>

namespace zelvo {

namespace {

spinlock xfrm_policy_lock;
list_head policy_lists[XFRM_POLICY_DIRS] = {
    {&policy_lists[0], &policy_lists[0]}, {&policy_lists[1], &policy_lists[1]}, {&policy_lists[2], &policy_lists[2]},
    {&policy_lists[3], &policy_lists[3]}, {&policy_lists[4], &policy_lists[4]}, {&policy_lists[5], &policy_lists[5]}};
int policy_counts[XFRM_POLICY_DIRS];
u32 policy_index_gen;

// A new index: the direction in the low three bits.
u32 new_index(int dir) { return (++policy_index_gen << 3) | static_cast<u32>(dir); }

bool addr_match(u32 a, u32 b, u8 prefixlen) {
  if (!prefixlen) return true;
  return !((a ^ b) & inet_make_mask(prefixlen));
}

bool same_selector(const xfrm_selector* a, const xfrm_selector* b) { return !memcmp(a, b, sizeof(*a)); }

// The "ports" a selector compares, by protocol (network order): transport
// ports; the ICMP code (destination) and type (source); the halves of a GRE
// key; nothing for other protocols.
struct selector_ports {
  u16 dport, sport;
};
selector_ports flow_ports(const flow_key* fl) {
  const u8* upper = reinterpret_cast<const u8*>(&fl->fl4_dport);  // ports, type and code, or key
  auto be16_bytes = [](u8 hi, u8 lo) { return cpu_to_be16(static_cast<u16>(hi << 8 | lo)); };
  switch (fl->flowi4_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_SCTP:
    case IPPROTO_UDPLITE:
      return {fl->fl4_dport, fl->fl4_sport};
    case IPPROTO_ICMP:
      return {be16_bytes(0, upper[1]), be16_bytes(0, upper[0])};
    case IPPROTO_MH:
      return {0, be16_bytes(0, upper[0])};
    case IPPROTO_GRE:
      return {be16_bytes(upper[2], upper[3]), be16_bytes(upper[0], upper[1])};
    default:
      return {0, 0};
  }
}

}  // namespace

void xfrm_flow_ports(const flow_key* fl, u16* dport, u16* sport) {
  selector_ports ports = flow_ports(fl);
  *dport = ports.dport;
  *sport = ports.sport;
}

bool xfrm_selector_match(const xfrm_selector* sel, const flow_key* fl) {
  selector_ports ports = flow_ports(fl);
  return addr_match(fl->daddr, sel->daddr, sel->prefixlen_d) && addr_match(fl->saddr, sel->saddr, sel->prefixlen_s) &&
         !((ports.dport ^ sel->dport) & sel->dport_mask) && !((ports.sport ^ sel->sport) & sel->sport_mask) &&
         (fl->flowi4_proto == sel->proto || !sel->proto) && (fl->flowi4_oif == sel->ifindex || !sel->ifindex);
}

namespace {

void xfrm_policy_timer(unsigned long data);

// Unlinks a policy from its direction's list (lock held); whether it was linked.
bool policy_unlink(xfrm_policy* p, int dir) {
  if (list_empty(&p->bydst)) return false;
  list_del_init(&p->bydst);
  policy_counts[dir]--;
  return true;
}

// A policy taken out of the database: dead for its users, its lifetime
// check stopped, the database's reference dropped.
void policy_kill(xfrm_policy* p) {
  p->dead = 1;
  p->genid++;
  atomic_inc(&flow_cache_genid);
  xfrm_policy_queue_stop(p);
  if (del_timer(&p->timer)) xfrm_pol_put(p);
  xfrm_pol_put(p);
}

// (Re)arms the lifetime check, the pending timer holding a reference.
void policy_arm_timer(xfrm_policy* p, u32 delay) {
  if (!mod_timer(&p->timer, jiffies + delay)) atomic_inc(&p->refcnt);
}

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
  if (!p->dead) {
    const xfrm_lifetime_cfg& l = p->lft;
    u64 used = p->curlft.use_time ? p->curlft.use_time : p->curlft.add_time;
    s32 hard[] = {seconds_left(l.hard_add_expires_seconds, p->curlft.add_time, now),
                  seconds_left(l.hard_use_expires_seconds, used, now)};
    s32 soft[] = {seconds_left(l.soft_add_expires_seconds, p->curlft.add_time, now),
                  seconds_left(l.soft_use_expires_seconds, used, now)};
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

xfrm_policy* xfrm_policy_alloc(gfp_t gfp) {
  auto* pol = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
  if (!pol) return nullptr;
  INIT_LIST_HEAD(&pol->bydst);
  atomic_set(&pol->refcnt, 1);
  setup_timer(&pol->timer, xfrm_policy_timer, reinterpret_cast<unsigned long>(pol));
  xfrm_policy_queue_init(pol);
  pol->flo.ops = &xfrm_policy_fc_ops;
  return pol;
}

void xfrm_pol_put(xfrm_policy* pol) {
  if (pol && atomic_dec_return(&pol->refcnt) == 0) kfree(pol);
}

int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl) {
  if (dir < 0 || dir >= XFRM_POLICY_MAX) return -EINVAL;
  xfrm_policy* replaced = nullptr;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    xfrm_policy* p;
    list_for_each_entry(p, &policy_lists[dir], bydst) {
      if (p->priority == policy->priority && same_selector(&p->selector, &policy->selector)) {
        if (excl) return -EEXIST;
        replaced = p;
        break;
      }
    }
    // Insert after every policy of the same or a better (lower) priority.
    list_head* where = &policy_lists[dir];
    list_for_each_entry(p, &policy_lists[dir], bydst) {
      if (p == replaced) continue;
      if (p->priority > policy->priority) {
        where = &p->bydst;
        break;
      }
    }
    policy->dir = dir;
    // A replacement takes over the index of the policy it replaces.
    policy->index = replaced ? replaced->index : new_index(dir);
    atomic_inc(&policy->refcnt);
    list_add_tail(&policy->bydst, where);
    policy_counts[dir]++;
    policy->curlft.add_time = get_seconds();
    policy->curlft.use_time = 0;
    policy_arm_timer(policy, 1000);
    if (replaced) policy_unlink(replaced, dir);
  }
  atomic_inc(&flow_cache_genid);  // cached decisions may now differ
  if (replaced) {
    xfrm_policy_requeue(replaced, policy);
    policy_kill(replaced);
  }
  return 0;
}

int xfrm_policy_delete(xfrm_policy* pol, int dir) {
  {
    spin_guard_bh g(&xfrm_policy_lock);
    if (!policy_unlink(pol, dir)) return -ENOENT;
  }
  policy_kill(pol);
  return 0;
}

xfrm_policy* xfrm_policy_byid(int dir, u32 id, int del, int* err) {
  *err = -ENOENT;
  if (dir < 0 || dir >= XFRM_POLICY_MAX || (id & 7) != static_cast<u32>(dir)) return nullptr;
  xfrm_policy* found = nullptr;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    xfrm_policy* p;
    list_for_each_entry(p, &policy_lists[dir], bydst) {
      if (p->index != id) continue;
      *err = 0;
      found = p;
      atomic_inc(&p->refcnt);
      if (del) policy_unlink(p, dir);
      break;
    }
  }
  if (found && del) policy_kill(found);
  return found;
}

int xfrm_policy_flush() {
  int n = 0;
  for (int dir = 0; dir < XFRM_POLICY_MAX; ++dir) {
    for (;;) {
      xfrm_policy* p;
      {
        spin_guard_bh g(&xfrm_policy_lock);
        if (list_empty(&policy_lists[dir])) break;
        p = list_first_entry(&policy_lists[dir], xfrm_policy, bydst);
        policy_unlink(p, dir);
      }
      policy_kill(p);
      ++n;
    }
  }
  return n;
}

int xfrm_policy_count(int dir) { return dir >= 0 && dir < XFRM_POLICY_DIRS ? policy_counts[dir] : 0; }

namespace {

bool mark_matches(const xfrm_policy* p, u32 mark) { return (mark & p->mark_mask) == p->mark_value; }

// Links a sock's policy into its direction's list with a fresh index and
// the database's reference (lock held).
void link_sk_policy(sock* sk, int dir, xfrm_policy* pol) {
  int db_dir = XFRM_POLICY_MAX + dir;
  sk->sk_policy[dir] = pol;
  pol->dir = db_dir;
  pol->index = new_index(db_dir);
  pol->curlft.add_time = get_seconds();
  atomic_inc(&pol->refcnt);
  list_add(&pol->bydst, &policy_lists[db_dir]);
  policy_counts[db_dir]++;
}

// A copy of a sock policy for a cloned sock, not linked; null without memory.
xfrm_policy* clone_policy(const xfrm_policy* old) {
  xfrm_policy* p = xfrm_policy_alloc(GFP_ATOMIC);
  if (!p) return nullptr;
  p->priority = old->priority;
  p->action = old->action;
  p->flags = old->flags;
  p->mark_value = old->mark_value;
  p->mark_mask = old->mark_mask;
  p->lft = old->lft;
  p->selector = old->selector;
  p->xfrm_nr = old->xfrm_nr;
  memcpy(p->xfrm_vec, old->xfrm_vec, sizeof(p->xfrm_vec));
  return p;
}

}  // namespace

int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol) {
  xfrm_policy* old;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    old = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    sk->sk_policy[dir] = nullptr;
    if (pol) link_sk_policy(sk, dir, pol);
    // One deleted meanwhile is already dead and unreferenced by the database.
    if (old && !policy_unlink(old, XFRM_POLICY_MAX + dir)) old = nullptr;
  }
  if (old) policy_kill(old);
  return 0;
}

xfrm_policy* xfrm_sk_policy_lookup(const sock* sk, int dir, const flow_key* fl) {
  spin_guard_bh g(&xfrm_policy_lock);
  auto* p = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
  if (!p || !mark_matches(p, sk->sk_mark) || !xfrm_selector_match(&p->selector, fl)) return nullptr;
  atomic_inc(&p->refcnt);
  return p;
}

int __xfrm_sk_clone_policy(sock* sk) {
  for (int dir = 0; dir < 2; ++dir) {
    auto* parent = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    sk->sk_policy[dir] = nullptr;
    if (!parent) continue;
    xfrm_policy* p = clone_policy(parent);
    if (!p) {
      sk->sk_policy[1] = nullptr;
      xfrm_sk_free_policy(sk);
      return -ENOMEM;
    }
    {
      spin_guard_bh g(&xfrm_policy_lock);
      link_sk_policy(sk, dir, p);
    }
    xfrm_pol_put(p);  // the database's reference stands for the sock's
  }
  return 0;
}

void xfrm_sk_free_policy(sock* sk) {
  for (int dir = 0; dir < 2; ++dir) {
    auto* p = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    if (!p) continue;
    sk->sk_policy[dir] = nullptr;
    xfrm_policy_delete(p, XFRM_POLICY_MAX + dir);
  }
}

xfrm_policy* xfrm_policy_lookup(net*, const flow_key* fl, int dir) {
  spin_guard_bh g(&xfrm_policy_lock);
  xfrm_policy* p;
  list_for_each_entry(p, &policy_lists[dir], bydst) {
    if (!mark_matches(p, fl->flowi4_mark) || !xfrm_selector_match(&p->selector, fl)) continue;
    atomic_inc(&p->refcnt);
    return p;
  }
  return nullptr;
}

namespace {

xfrm_policy* flo_policy(flow_cache_object* flo) { return container_of(flo, xfrm_policy, flo); }

flow_cache_object* xfrm_policy_flo_get(flow_cache_object* flo) {
  xfrm_policy* pol = flo_policy(flo);
  if (__atomic_load_n(&pol->dead, __ATOMIC_ACQUIRE)) return nullptr;
  xfrm_pol_hold(pol);
  return flo;
}

int xfrm_policy_flo_check(flow_cache_object* flo) { return !__atomic_load_n(&flo_policy(flo)->dead, __ATOMIC_ACQUIRE); }

void xfrm_policy_flo_delete(flow_cache_object* flo) { xfrm_pol_put(flo_policy(flo)); }

}  // namespace

const flow_cache_ops xfrm_policy_fc_ops = {
    .get = xfrm_policy_flo_get, .check = xfrm_policy_flo_check, .del = xfrm_policy_flo_delete};

flow_cache_object* xfrm_policy_lookup(net* n, const flow_key* fl, u16, u8 dir, flow_cache_object* old_obj, void*) {
  if (old_obj) xfrm_pol_put(flo_policy(old_obj));
  xfrm_policy* pol = xfrm_policy_lookup(n, fl, dir);
  if (!pol) return nullptr;
  xfrm_pol_hold(pol);  // the cache's, beside the caller's
  return &pol->flo;
}

// The output side: with no matching policy the route is used as it is. A
// blocking policy refuses the flow; an allowing one with templates needs a
// valid association for each, which the key managers are asked for when
// missing. A flow whose associations all exist goes out through its
// bundle. Decisions for the main policies are cached per flow in the flow
// cache; those for a sock's own policy are made afresh.
namespace {

dst_entry* lookup_error(dst_entry* dst_orig, int err) {
  dst_release(dst_orig);
  return reinterpret_cast<dst_entry*>(ERR_PTR(err));
}

// The flow under the sock's own policy (referenced, consumed here).
dst_entry* sk_policy_output(dst_entry* dst_orig, const flow_key* fl, xfrm_policy* pol) {
  pol->curlft.use_time = get_seconds();
  dst_entry* bundle = nullptr;
  if (pol->action == XFRM_POLICY_BLOCK) bundle = reinterpret_cast<dst_entry*>(ERR_PTR(-EPERM));
  else if (pol->xfrm_nr && dst_orig) bundle = xfrm_resolve_and_create_bundle(&pol, 1, fl, dst_orig);
  xfrm_pol_put(pol);
  if (bundle == ERR_PTR(-EAGAIN) && sysctl_xfrm_larval_drop) return ipv4_blackhole_route(nullptr, dst_orig);
  if (IS_ERR(bundle)) return lookup_error(dst_orig, static_cast<int>(PTR_ERR(bundle)));
  if (!bundle) return dst_orig;
  dst_release(dst_orig);
  return bundle;
}

// A sender that may sleep waits for the key managers to change the
// association database: 0 once woken, -ERESTART when a signal ends it.
int xfrm_wait_for_associations() {
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  prepare_to_wait(&xfrm_km_waitq, &wait, TASK_INTERRUPTIBLE);
  if (!signal_pending(get_current())) schedule();
  finish_wait(&xfrm_km_waitq, &wait);
  return signal_pending(get_current()) ? -ERESTART : 0;
}

// The bundle a tunnel-mode association starts is marked as such.
dst_entry* mark_tunnel(dst_entry* dst) {
  if (IS_ERR_OR_NULL(dst)) return dst;
  auto* x = static_cast<xfrm_state*>(dst->xfrm);
  if (x && x->mode == XFRM_MODE_TUNNEL) dst->flags |= DST_XFRM_TUNNEL;
  return dst;
}

}  // namespace

dst_entry* xfrm_lookup(net* n, dst_entry* dst_orig, const flow_key* fl, sock* sk, int flags) {
  // An ICMP error message goes out under IPsec only through a policy that
  // admits it; -ENOENT tells the caller to send it as it is.
  bool icmp_error = flags & XFRM_LOOKUP_ICMP;
restart:
  // The sock's own policy comes first, even on routes that skip the
  // database's.
  xfrm_policy* pol = sk && sk->sk_policy[XFRM_POLICY_OUT] ? xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl) : nullptr;
  if (pol && icmp_error && !(pol->flags & XFRM_POLICY_ICMP)) {
    xfrm_pol_put(pol);
    return lookup_error(dst_orig, -ENOENT);
  }
  if (pol) return mark_tunnel(sk_policy_output(dst_orig, fl, pol));
  flow_cache_object* flo = nullptr;
  if (dst_orig && !(dst_orig->flags & DST_NOXFRM) && xfrm_policy_count(XFRM_POLICY_OUT))
    flo = flow_cache_lookup(n, fl, AF_INET, XFRM_POLICY_OUT, xfrm_bundle_lookup, dst_orig);
  if (IS_ERR(flo)) return lookup_error(dst_orig, static_cast<int>(PTR_ERR(flo)));
  if (!flo) return icmp_error ? lookup_error(dst_orig, -ENOENT) : dst_orig;
  xfrm_dst* xdst = container_of(flo, xfrm_dst, flo);
  dst_entry* bundle = &xdst->rt.dst;
  int err = 0;
  if (!xdst->route && xdst->num_xfrms > 0) {
    // Associations still being acquired: with "xfrm_larval_drop" the
    // flow's packets vanish meanwhile rather than fail or go out in clear;
    // without it a sender that may sleep waits for them, and looks again.
    dst_release(bundle);
    if (sysctl_xfrm_larval_drop) return ipv4_blackhole_route(n, dst_orig);
    if (!(fl->flowi4_flags & FLOWI_FLAG_CAN_SLEEP)) return lookup_error(dst_orig, -EAGAIN);
    int werr = xfrm_wait_for_associations();
    if (werr) return lookup_error(dst_orig, werr);
    goto restart;
  }
  if (icmp_error && !(xdst->pols[0]->flags & XFRM_POLICY_ICMP)) err = -ENOENT;
  else if (xdst->num_xfrms < 0) err = -EPERM;
  if (err != -ENOENT) {
    for (int i = 0; i < xdst->num_pols; ++i) xdst->pols[i]->curlft.use_time = get_seconds();
  }
  if (err || !xdst->num_xfrms) {
    dst_release(bundle);
    return err ? lookup_error(dst_orig, err) : dst_orig;
  }
  dst_release(dst_orig);
  return mark_tunnel(bundle);
}

namespace {

// Whether the association x satisfies the template.
bool state_fits(const xfrm_tmpl* t, const xfrm_state* x) {
  return x->proto == t->proto && (!t->spi || x->spi == t->spi) && (!t->reqid || x->reqid == t->reqid) &&
         x->mode == t->mode && (x->mode == XFRM_MODE_TRANSPORT || !t->saddr || t->saddr == x->saddr);
}

// Matches one template against the path from position k: the position
// after the entry that satisfies it; for an optional template, k when
// none does (an optional transport template never takes an entry); else
// -1. A tunnel entry that does not fit ends the search.
int template_step(const xfrm_tmpl* t, const sec_path* sp, int k) {
  if (t->optional && t->mode == XFRM_MODE_TRANSPORT) return k;
  int fallback = t->optional ? k : -1;
  for (int i = k; sp && i < sp->len; ++i) {
    if (state_fits(t, sp->xvec[i])) return i + 1;
    if (sp->xvec[i]->mode != XFRM_MODE_TRANSPORT) break;
  }
  return fallback;
}

// Whether the entries from k on are all transport mode: a tunnel no
// template accounts for is refused.
bool rest_is_transport(const sec_path* sp, int k) {
  for (int i = k; sp && i < sp->len; ++i)
    if (sp->xvec[i]->mode != XFRM_MODE_TRANSPORT) return false;
  return true;
}

}  // namespace

// A received packet passes when the policy its flow matches allows it and
// the associations that removed its protection are exactly those the
// policy's templates ask for (the last template pairs with the outermost).
int __xfrm_policy_check(sock* sk, int dir, sk_buff* skb, u16) {
  sec_path* sp = skb_sec_path(skb);
  bool sk_policy = sk && dir < 2 && sk->sk_policy[dir];
  if (!sk_policy && !xfrm_policy_count(dir) && !sp) return 1;
  dst_entry* dst = skb_dst(skb);
  if (dst && (dst->flags & DST_NOPOLICY)) return 1;  // the interface's "disable_policy"
  flow_key fl{};
  if (xfrm_decode_session(skb, &fl)) return 0;
  for (int i = sp ? sp->len - 1 : -1; i >= 0; --i) {
    // An association only takes traffic its selector covers.
    const xfrm_selector* sel = &sp->xvec[i]->sel;
    if (sel->family && !xfrm_selector_match(sel, &fl)) return 0;
  }
  xfrm_policy* pol = sk_policy ? xfrm_sk_policy_lookup(sk, dir, &fl) : nullptr;
  if (!pol && xfrm_policy_count(dir)) {
    flow_cache_object* flo = flow_cache_lookup(&init_net, &fl, AF_INET, static_cast<u8>(dir), xfrm_policy_lookup,
                                               nullptr);
    if (IS_ERR(flo)) return 0;
    if (flo) pol = container_of(flo, xfrm_policy, flo);
  }
  if (!pol) return rest_is_transport(sp, 0);
  pol->curlft.use_time = get_seconds();
  int ok = pol->action == XFRM_POLICY_ALLOW && pol->xfrm_nr < XFRM_MAX_DEPTH;
  int k = 0;
  for (int i = pol->xfrm_nr - 1; ok && i >= 0; --i) {
    k = template_step(&pol->xfrm_vec[i], sp, k);
    if (k < 0) ok = 0;
  }
  if (ok) ok = rest_is_transport(sp, k);
  xfrm_pol_put(pol);
  return ok;
}

// A forwarded packet that passed the forward policies leaves by the route
// the outbound policies give its flow: a bundle when it must be protected
// on its way, its own route when nothing applies. A refusal (a blocking
// policy, associations still missing) drops it, without a route.
int __xfrm_route_forward(sk_buff* skb, u16) {
  flow_key fl{};
  if (xfrm_decode_session(skb, &fl)) return 0;
  skb_dst_force(skb);
  dst_entry* dst = xfrm_lookup(dev_net(skb->dev), skb_dst(skb), &fl, nullptr, 0);
  if (IS_ERR(dst)) {
    skb_dst_set(skb, nullptr);  // the lookup consumed the reference
    return 0;
  }
  skb_dst_set(skb, dst);
  return 1;
}

int xfrm4_route_forward(sk_buff* skb) {
  if (!xfrm_policy_count(XFRM_POLICY_OUT)) return 1;
  const dst_entry* dst = skb_dst(skb);
  if (dst && (dst->flags & DST_NOXFRM)) return 1;
  return __xfrm_route_forward(skb, AF_INET);
}

}  // namespace zelvo
