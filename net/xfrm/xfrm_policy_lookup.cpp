// Policy lookups: selector matching, the policy of a flow, the output
// lookup that gives a flow its bundle, and the check that a received packet
// passed through the associations its policy needs.
#include "xfrm_policy_tables.h"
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

bool addr_match(u32 a, u32 b, u8 prefixlen) {
  if (!prefixlen) return true;
  return !((a ^ b) & inet_make_mask(prefixlen));
}

// The "ports" a selector compares, by protocol (network order): transport
// ports; the ICMP code (destination) and type (source); the halves of a GRE
// key; nothing for other protocols.
struct selector_ports {
  u16 dport, sport;
};
selector_ports flow_ports(const flow_key* fl) {
  const u8* upper = reinterpret_cast<const u8*>(&fl->dest_port);  // ports, type and code, or key
  auto be16_bytes = [](u8 hi, u8 lo) { return cpu_to_be16(static_cast<u16>(hi << 8 | lo)); };
  switch (fl->proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_SCTP:
    case IPPROTO_UDPLITE:
      return {fl->dest_port, fl->source_port};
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
  return addr_match(fl->daddr, sel->dest_addr, sel->dest_prefix_len) && addr_match(fl->saddr, sel->source_addr, sel->source_prefix_len) &&
         !((ports.dport ^ sel->dest_port) & sel->dest_port_mask) && !((ports.sport ^ sel->source_port) & sel->source_port_mask) &&
         (fl->proto == sel->proto || !sel->proto) && (fl->out_ifindex == sel->ifindex || !sel->ifindex);
}

namespace {

bool mark_matches(const xfrm_policy* p, u32 mark) { return (mark & p->mark_mask) == p->mark_value; }

bool policy_matches_flow(const xfrm_policy* p, const flow_key* fl) {
  return p->family == AF_INET && p->type == XFRM_POLICY_TYPE_MAIN && mark_matches(p, fl->mark) &&
         xfrm_selector_match(&p->selector, fl);
}

}  // namespace

// The first match in the bucket of the flow's addresses, unless the
// inexact list holds a match of strictly better priority: both are kept in
// priority order, so each scan stops at its first match.
xfrm_policy* xfrm_policy_lookup_bytype(net*, const flow_key* fl, int dir) {
  if (dir < 0 || dir >= XFRM_POLICY_DIRS) return nullptr;
  spin_guard_bh g(&xfrm_policy_lock);
  const xfrm_policy_hash& h = xfrm_spd.by_selector[dir];
  xfrm_policy *found = nullptr, *p;
  hlist_for_each_entry(p, &h.table[xfrm_policy_addr_bucket(fl->daddr, fl->saddr, AF_INET, h.hmask)],
                       by_selector_link) {
    if (!policy_matches_flow(p, fl)) continue;
    found = p;
    break;
  }
  u32 priority = found ? found->priority : 0xFFFFFFFFu;
  hlist_for_each_entry(p, &xfrm_spd.inexact[dir], by_selector_link) {
    if (!policy_matches_flow(p, fl) || p->priority >= priority) continue;
    found = p;
    break;
  }
  if (found) xfrm_pol_hold(found);
  return found;
}

namespace {

xfrm_policy* flo_policy(flow_cache_object* flo) { return container_of(flo, xfrm_policy, flow_object); }

flow_cache_object* xfrm_policy_flo_get(flow_cache_object* flo) {
  xfrm_policy* pol = flo_policy(flo);
  if (__atomic_load_n(&pol->walk.dead, __ATOMIC_ACQUIRE)) return nullptr;
  xfrm_pol_hold(pol);
  return flo;
}

int xfrm_policy_flo_check(flow_cache_object* flo) { return !__atomic_load_n(&flo_policy(flo)->walk.dead, __ATOMIC_ACQUIRE); }

void xfrm_policy_flo_delete(flow_cache_object* flo) { xfrm_pol_put(flo_policy(flo)); }

}  // namespace

const flow_cache_ops xfrm_policy_fc_ops = {
    .get = xfrm_policy_flo_get, .check = xfrm_policy_flo_check, .del = xfrm_policy_flo_delete};

flow_cache_object* xfrm_policy_lookup(net* n, const flow_key* fl, u16, u8 dir, flow_cache_object* old_obj, void*) {
  if (old_obj) xfrm_pol_put(flo_policy(old_obj));
  xfrm_policy* pol = xfrm_policy_lookup_bytype(n, fl, dir);
  if (!pol) return nullptr;
  xfrm_pol_hold(pol);  // the cache's, beside the caller's
  return &pol->flow_object;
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
  pol->lifetime_current.use_time = get_seconds();
  dst_entry* bundle = nullptr;
  if (pol->action == XFRM_POLICY_BLOCK) bundle = reinterpret_cast<dst_entry*>(ERR_PTR(-EPERM));
  else if (pol->template_count && dst_orig) bundle = xfrm_resolve_and_create_bundle(&pol, 1, fl, dst_orig);
  xfrm_pol_put(pol);
  if (bundle == ERR_PTR(-EAGAIN) && sysctl_xfrm_larval_drop) return ipv4_blackhole_route(nullptr, dst_orig);
  if (IS_ERR(bundle)) return lookup_error(dst_orig, static_cast<int>(PTR_ERR(bundle)));
  if (!bundle) return dst_orig;
  xfrm_policy_sk_bundle_add(bundle);
  dst_release(dst_orig);
  return bundle;
}

// A sender that may sleep waits for the key managers to change the
// association database: 0 once woken, -ERESTART when a signal ends it.
int xfrm_wait_for_associations() {
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  prepare_to_wait(&km_waitq, &wait, TASK_INTERRUPTIBLE);
  if (!signal_pending(get_current())) schedule();
  finish_wait(&km_waitq, &wait);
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
  xfrm_policy* pol = sk && sk->xfrm_policies[XFRM_POLICY_OUT] ? xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl) : nullptr;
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
  xfrm_dst* xdst = container_of(flo, xfrm_dst, flow_object);
  dst_entry* bundle = &xdst->rt.dst;
  int err = 0;
  if (!xdst->route && xdst->transform_count > 0) {
    // Associations still being acquired: with "xfrm_larval_drop" the
    // flow's packets vanish meanwhile rather than fail or go out in clear;
    // without it a sender that may sleep waits for them, and looks again.
    dst_release(bundle);
    if (sysctl_xfrm_larval_drop) return ipv4_blackhole_route(n, dst_orig);
    if (!(fl->flags & FLOWI_FLAG_CAN_SLEEP)) return lookup_error(dst_orig, -EAGAIN);
    int werr = xfrm_wait_for_associations();
    if (werr) return lookup_error(dst_orig, werr);
    goto restart;
  }
  if (icmp_error && !(xdst->policies[0]->flags & XFRM_POLICY_ICMP)) err = -ENOENT;
  else if (xdst->transform_count < 0) err = -EPERM;
  if (err != -ENOENT) {
    for (int i = 0; i < xdst->policy_count; ++i) xdst->policies[i]->lifetime_current.use_time = get_seconds();
  }
  if (err || !xdst->transform_count) {
    dst_release(bundle);
    return err ? lookup_error(dst_orig, err) : dst_orig;
  }
  dst_release(dst_orig);
  return mark_tunnel(bundle);
}

namespace {

// Whether the template accepts the association's authentication: any
// algorithm when it says so or when its protocol is none of IPsec's.
bool algorithm_fits(const xfrm_template* t, const xfrm_state* x) {
  if (t->all_algorithms) return true;
  if (x->auth_alg_id < 32 && (t->auth_algorithms >> x->auth_alg_id & 1)) return true;
  return t->proto != IPPROTO_ESP && t->proto != IPPROTO_AH && t->proto != IPPROTO_COMP && t->proto != IPSEC_PROTO_ANY;
}

// Whether the association x satisfies the template. One that helps
// another association along (a tunnel's inner part) satisfies only an
// optional template whose source, if it names one, is its own.
bool state_fits(const xfrm_template* t, const xfrm_state* x) {
  if (atomic_read(&x->aux_users))
    return t->optional && (!t->source_addr || (t->encap_family == AF_INET && t->source_addr == x->source_addr));
  return x->protocol == t->proto && (!t->spi || x->spi == t->spi) && (!t->reqid || x->request_id == t->reqid) &&
         x->mode == t->mode && algorithm_fits(t, x) &&
         (x->mode == XFRM_MODE_TRANSPORT || !t->source_addr || t->source_addr == x->source_addr);
}

// Matches one template against the path from position k: the position
// after the entry that satisfies it; for an optional template, k when
// none does (an optional transport template never takes an entry); else
// -1. A tunnel entry that does not fit ends the search.
int template_step(const xfrm_template* t, const secpath* sp, int k) {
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
bool rest_is_transport(const secpath* sp, int k) {
  for (int i = k; sp && i < sp->len; ++i)
    if (sp->xvec[i]->mode != XFRM_MODE_TRANSPORT) return false;
  return true;
}

}  // namespace

// A received packet passes when the policy its flow matches allows it and
// the associations that removed its protection are exactly those the
// policy's templates ask for (the last template pairs with the outermost).
int __xfrm_policy_check(sock* sk, int dir, sk_buff* skb, u16) {
  secpath* sp = skb_sec_path(skb);
  bool own_policy = sk && dir < 2 && sk->xfrm_policies[dir];
  if (!own_policy && !xfrm_policy_count(dir) && !sp) return 1;
  dst_entry* dst = skb_dst(skb);
  if (dst && (dst->flags & DST_NOPOLICY)) return 1;  // the interface's "disable_policy"
  flow_key fl{};
  if (xfrm_decode_session(skb, &fl)) return 0;
  for (int i = sp ? sp->len - 1 : -1; i >= 0; --i) {
    // An association only takes traffic its selector covers.
    const xfrm_selector* sel = &sp->xvec[i]->selector;
    if (sel->family && !xfrm_selector_match(sel, &fl)) return 0;
  }
  xfrm_policy* pol = own_policy ? xfrm_sk_policy_lookup(sk, dir, &fl) : nullptr;
  if (!pol && xfrm_policy_count(dir)) {
    flow_cache_object* flo = flow_cache_lookup(&init_net, &fl, AF_INET, static_cast<u8>(dir), xfrm_policy_lookup,
                                               nullptr);
    if (IS_ERR(flo)) return 0;
    if (flo) pol = container_of(flo, xfrm_policy, flow_object);
  }
  if (!pol) return rest_is_transport(sp, 0);
  pol->lifetime_current.use_time = get_seconds();
  int ok = pol->action == XFRM_POLICY_ALLOW && pol->template_count < XFRM_MAX_DEPTH;
  int k = 0;
  for (int i = pol->template_count - 1; ok && i >= 0; --i) {
    k = template_step(&pol->templates[i], sp, k);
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
