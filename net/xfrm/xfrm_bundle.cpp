// Bundles: the chain of route entries a flow's packets follow out, one
// entry per association in the order they are applied, ending on the
// plain route left after the last one (the route to the far end of the
// last tunnel, or the flow's own route).
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>

namespace zelvo {

u32 xfrm_state_overhead(const xfrm_state* x) {
  return x->header_bytes + (x->mode == XFRM_MODE_TUNNEL ? static_cast<u32>(sizeof(iphdr)) : 0u);
}

namespace {

dst_entry* bundle_error(int err) { return reinterpret_cast<dst_entry*>(ERR_PTR(err)); }

// What a packet may carry into the entry's transform when the entry below
// it takes `below` bytes: a tunnel's outer header comes off first.
// (68 at the least, the smallest MTU IPv4 knows).
u32 entry_payload_mtu(xfrm_state* x, u32 below) {
  int mtu = static_cast<int>(below);
  if (x->mode == XFRM_MODE_TUNNEL) mtu -= static_cast<int>(sizeof(iphdr));
  mtu = xfrm_state_mtu(x, mtu);
  return mtu > 68 ? static_cast<u32>(mtu) : 68u;
}

// The route a packet is on once the entry's transform is done: the next
// entry, or the plain route after the last one.
dst_entry* entry_below(dst_entry* dst) { return dst->child ? dst->child : to_xfrm_dst(dst)->after; }

// Sets the MTU of the entries from `last` up to the first (`chain` holds
// them top down): each is what its transform leaves of the MTU below it,
// never above that of the route it came from.
void set_bundle_mtus(dst_entry** chain, int last) {
  u32 mtu = to_xfrm_dst(chain[last])->child_mtu_cached;
  for (int i = last; i >= 0; --i) {
    xfrm_dst* xdst = to_xfrm_dst(chain[i]);
    xdst->child_mtu_cached = mtu;
    mtu = entry_payload_mtu(static_cast<xfrm_state*>(chain[i]->xfrm), mtu);
    if (mtu > xdst->route_mtu_cached) mtu = xdst->route_mtu_cached;
    if (u32* metrics = dst_metrics_write_ptr(chain[i])) metrics[RTAX_MTU - 1] = mtu;
  }
}

// The cached MTUs of a new bundle, from its last entry up.
void init_bundle_mtus(dst_entry* first) {
  dst_entry* chain[XFRM_MAX_DEPTH];
  int n = 0;
  for (dst_entry* d = first; d && d->xfrm && n < XFRM_MAX_DEPTH; d = d->child) chain[n++] = d;
  for (int i = 0; i < n; ++i) {
    xfrm_dst* xdst = to_xfrm_dst(chain[i]);
    xdst->child_mtu_cached = dst_mtu(entry_below(chain[i]));
    xdst->route_mtu_cached = dst_mtu(xdst->route);
  }
  if (n) set_bundle_mtus(chain, n - 1);
}

// The plain route a packet is on after x's transform, referenced: the
// route to the tunnel's far end from its near one, or `current` itself.
dst_entry* route_after(const xfrm_state* x, const flow_key* fl, dst_entry* current) {
  if (x->mode == XFRM_MODE_TRANSPORT) return dst_clone(current);
  if (x->mode != XFRM_MODE_TUNNEL) return bundle_error(-EAFNOSUPPORT);
  net* n = current->dev ? dev_net(current->dev) : &init_net;
  dst_entry* dst = xfrm4_dst_lookup(n, xfrm4_get_tos(fl), &x->source_addr, x->dest_addr);
  if (IS_ERR(dst)) return dst;
  if (!dst->dev) {
    dst_release(dst);
    return bundle_error(-ENODEV);
  }
  return dst;
}

}  // namespace

dst_entry* xfrm_bundle_create(xfrm_state** xv, int n, const flow_key* fl, dst_entry* route) {
  dst_entry* first = nullptr;
  dst_entry* prev = nullptr;
  dst_entry* current = route;  // the plain route in force before each transform
  int err = 0, i = 0;
  while (i < n) {
    dst_entry* dst = xfrm4_dst_alloc(current, fl);
    if (!dst) {
      err = -ENOBUFS;
      break;
    }
    dst->xfrm = xv[i++];  // the entry takes the association's reference
    if (prev) {
      prev->child = dst;  // the parent holds the child's first reference
      dst->flags |= DST_NOHASH;
    } else {
      first = dst;
    }
    prev = dst;
    dst_entry* after = route_after(static_cast<xfrm_state*>(dst->xfrm), fl, current);
    if (IS_ERR(after)) {
      err = static_cast<int>(PTR_ERR(after));
      break;
    }
    to_xfrm_dst(dst)->after = current = after;
  }
  if (err) {
    for (; i < n; ++i) xfrm_state_put(xv[i]);
    dst_release(first);
    dst_release(route);
    return bundle_error(err);
  }
  // Each entry's overhead covers its own transform and those below it.
  u32 header = 0;
  for (int k = n - 1; k >= 0; --k) header += xfrm_state_overhead(xv[k]);
  for (dst_entry* dst = first; dst; dst = dst->child) {
    dst->header_len = static_cast<u16>(header);
    dst->path = current;  // held by the last entry's `after`
    header -= xfrm_state_overhead(static_cast<xfrm_state*>(dst->xfrm));
    to_xfrm_dst(dst)->state_generation = static_cast<xfrm_state*>(dst->xfrm)->generation;
  }
  init_bundle_mtus(first);
  dst_release(route);  // every entry holds its own references
  return first;
}

}  // namespace zelvo

namespace zelvo {

int sysctl_xfrm_larval_drop = 1;

namespace {

xfrm_dst* flo_bundle(flow_cache_object* flo) { return container_of(flo, xfrm_dst, flow_object); }

bool route_ok(dst_entry* route, u32 cookie) {
  return !route->obsolete || (route->ops->check && route->ops->check(route, cookie));
}

// The flow cache hands out a bundle only while it can be used as it is: a
// dummy waiting for associations and a queueing bundle are resolved again.
flow_cache_object* xfrm_bundle_flo_get(flow_cache_object* flo) {
  xfrm_dst* xdst = flo_bundle(flo);
  dst_entry* dst = &xdst->rt.dst;
  if (!xdst->route) {
    if (xdst->transform_count > 0) return nullptr;
  } else if ((dst->flags & DST_XFRM_QUEUE) || !xfrm_bundle_ok(dst)) {
    return nullptr;
  }
  dst_hold(dst);
  return flo;
}

int xfrm_bundle_flo_check(flow_cache_object* flo) {
  xfrm_dst* xdst = flo_bundle(flo);
  return xdst->route && xfrm_bundle_ok(&xdst->rt.dst);
}

void xfrm_bundle_flo_delete(flow_cache_object* flo) { dst_release(&flo_bundle(flo)->rt.dst); }

const flow_cache_ops xfrm_bundle_fc_ops = {
    .get = xfrm_bundle_flo_get, .check = xfrm_bundle_flo_check, .del = xfrm_bundle_flo_delete};

// Records on a bundle's first entry the policies it was made for (each
// referenced again) and the transforms they need.
void record_policies(dst_entry* first, xfrm_policy** pols, int num_pols, int num_xfrms) {
  xfrm_dst* xdst = to_xfrm_dst(first);
  xdst->flow_object.ops = &xfrm_bundle_fc_ops;
  for (int i = 0; i < num_pols; ++i) xfrm_pol_hold(xdst->policies[i] = pols[i]);
  xdst->policy_count = num_pols;
  xdst->transform_count = num_xfrms;
  xdst->policy_generation = pols[0]->generation;
}

// The transforms the policies need: -1 when one blocks, else those of
// the first.
int xfrm_expand_policies(xfrm_policy** pols, int num_pols) {
  for (int i = 0; i < num_pols; ++i)
    if (pols[i]->action == XFRM_POLICY_BLOCK) return -1;
  return pols[0]->template_count;
}

// The valid associations for the policies' templates, in order: how many
// (optional templates without one are skipped), or an error: -ENOBUFS
// for more than a bundle takes, -EINVAL for one in error, -EAGAIN while
// one is missing or being acquired, the association lookup's error otherwise.
int resolve_templates(xfrm_policy** pols, int num_pols, const flow_key* fl, xfrm_state** xv) {
  int found = 0, err = 0;
  for (int p = 0; p < num_pols && !err; ++p) {
    xfrm_policy* pol = pols[p];
    if (found + pol->template_count >= XFRM_MAX_DEPTH) {
      err = -ENOBUFS;  // a bundle holds at most five transforms
      break;
    }
    for (int i = 0; i < pol->template_count && !err; ++i) {
      xfrm_state* x = xfrm_state_find(&pol->templates[i], fl, pol, &err);
      if (x && x->sa_state == XFRM_STATE_VALID) {
        xv[found++] = x;
        continue;
      }
      // A larval association (or none yet, while the key managers are
      // asked) means waiting; one in error fails the flow.
      if (x) {
        err = x->sa_state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
        xfrm_state_put(x);
      } else if (err == -ESRCH) {
        err = -EAGAIN;
      }
      if (pol->templates[i].optional) err = 0;
    }
  }
  if (!err) return found;
  while (found) xfrm_state_put(xv[--found]);
  return err;
}

// The entry that stands for the flow while it has no bundle: a dummy
// recording the policies, or, while associations are being acquired and
// the sender may neither be refused nor wait, a queueing bundle whose
// packets wait in the first policy's hold queue. Null without memory.
dst_entry* make_dummy(xfrm_policy** pols, int num_pols, int num_xfrms, const flow_key* fl, dst_entry* route) {
  dst_entry* dst = xfrm4_dst_alloc(route, fl);
  if (!dst) return nullptr;
  xfrm_dst* xdst = to_xfrm_dst(dst);
  bool queue = !sysctl_xfrm_larval_drop && num_xfrms > 0 && !(fl->flags & FLOWI_FLAG_CAN_SLEEP);
  if (queue) {
    dst->path = xdst->after = dst_clone(route);
    dst->flags |= DST_HOST | DST_XFRM_QUEUE;
    dst->output = xdst_queue_output;
  } else {
    dst_release(xdst->route);
    xdst->route = nullptr;
  }
  record_policies(dst, pols, num_pols, num_xfrms);
  return dst;
}

void put_policies(xfrm_policy** pols, int num_pols) {
  for (int i = 0; i < num_pols; ++i) xfrm_pol_put(pols[i]);
}

flow_cache_object* flo_error(int err) { return reinterpret_cast<flow_cache_object*>(ERR_PTR(err)); }

// Hands the bundle out with a second reference: the cache's and the caller's.
flow_cache_object* hand_out(dst_entry* dst) {
  dst_hold(dst);
  return &to_xfrm_dst(dst)->flow_object;
}

}  // namespace

// A bundle stays usable while its path, every association (at the
// generation it was made with), the policies and the plain routes along
// it are. The MTUs seen below each entry and on its route are compared
// with the cached ones on the way; where one moved, the MTUs from there
// up are recomputed.
bool xfrm_bundle_ok(dst_entry* first) {
  xfrm_dst* top = to_xfrm_dst(first);
  if (!route_ok(first->path, top->path_cookie) || (first->dev && !netif_running(first->dev))) return false;
  if (first->flags & DST_XFRM_QUEUE) return true;
  if (top->policy_count && top->policy_generation != top->policies[0]->generation) return false;
  dst_entry* chain[XFRM_MAX_DEPTH];
  int n = 0, changed = -1;
  for (dst_entry* d = first; d && d->xfrm && n < XFRM_MAX_DEPTH; d = d->child) {
    auto* x = static_cast<xfrm_state*>(d->xfrm);
    xfrm_dst* xdst = to_xfrm_dst(d);
    if (x->sa_state != XFRM_STATE_VALID || xdst->state_generation != x->generation) return false;
    if (!route_ok(xdst->route, xdst->route_cookie)) return false;
    if (xdst->after != xdst->route && !route_ok(xdst->after, 0)) return false;
    chain[n] = d;
    const u32 below = dst_mtu(entry_below(d)), own = dst_mtu(xdst->route);
    if (below != xdst->child_mtu_cached || own != xdst->route_mtu_cached) changed = n;
    xdst->child_mtu_cached = below;
    xdst->route_mtu_cached = own;
    ++n;
  }
  if (changed >= 0) set_bundle_mtus(chain, changed);
  return true;
}

dst_entry* xfrm_resolve_and_create_bundle(xfrm_policy** pols, int num_pols, const flow_key* fl, dst_entry* route) {
  xfrm_state* xv[XFRM_MAX_DEPTH];
  int n = resolve_templates(pols, num_pols, fl, xv);
  if (n <= 0) return n ? bundle_error(n) : nullptr;
  dst_entry* first = xfrm_bundle_create(xv, n, fl, dst_clone(route));
  if (!IS_ERR(first)) record_policies(first, pols, num_pols, n);
  return first;
}

flow_cache_object* xfrm_bundle_lookup(net* n, const flow_key* fl, u16, u8, flow_cache_object* oldflo, void* ctx) {
  auto* route = static_cast<dst_entry*>(ctx);
  xfrm_dst* old = oldflo ? flo_bundle(oldflo) : nullptr;
  xfrm_policy* pols[XFRM_POLICY_TYPE_MAX];
  int num_pols = 0, num_xfrms = 0;
  if (old) {
    // Its policies still decide, unless one of them has been killed.
    for (int i = 0; i < old->policy_count; ++i) {
      if (old->policies[i]->walk.dead) {
        put_policies(pols, num_pols);
        num_pols = 0;
        break;
      }
      xfrm_pol_hold(pols[num_pols++] = old->policies[i]);
    }
    num_xfrms = old->transform_count;
    if (!num_pols) {
      dst_release(&old->rt.dst);
      old = nullptr;
    }
  }
  if (!num_pols) {
    pols[0] = xfrm_policy_lookup_bytype(n, fl, XFRM_POLICY_OUT);
    if (!pols[0]) return nullptr;  // cached until the policies change
    num_pols = 1;
    num_xfrms = xfrm_expand_policies(pols, num_pols);
  }
  flow_cache_object* result = nullptr;
  if (num_xfrms > 0) {
    dst_entry* bundle = xfrm_resolve_and_create_bundle(pols, num_pols, fl, route);
    int err = IS_ERR(bundle) ? static_cast<int>(PTR_ERR(bundle)) : 0;
    // Still waiting: an old dummy or queueing entry stands (a real bundle
    // that lost its association would only drop the packets); with only
    // optional templates unmet the flow now passes untransformed.
    if (old && (!bundle || (err == -EAGAIN && !old->rt.dst.xfrm))) {
      if (!bundle) old->transform_count = 0;
      result = hand_out(&old->rt.dst);
      old = nullptr;
    } else if (err && err != -EAGAIN) {
      result = flo_error(err);
    } else if (bundle && !err) {
      result = hand_out(bundle);  // the creation's reference is the cache's
    } else if (!bundle) {
      num_xfrms = 0;
    }
  }
  if (old) dst_release(&old->rt.dst);
  if (!result) {
    dst_entry* dummy = make_dummy(pols, num_pols, num_xfrms, fl, route);
    result = dummy ? hand_out(dummy) : flo_error(-ENOBUFS);
  }
  put_policies(pols, num_pols);
  return result;
}

}  // namespace zelvo
