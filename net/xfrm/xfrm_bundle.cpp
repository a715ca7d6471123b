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
  return x->header_len + (x->mode == XFRM_MODE_TUNNEL ? static_cast<u32>(sizeof(iphdr)) : 0u);
}

namespace {

dst_entry* bundle_error(int err) { return reinterpret_cast<dst_entry*>(ERR_PTR(err)); }

// The plain route a packet is on after x's transform, referenced: the
// route to the tunnel's far end from its near one, or `current` itself.
dst_entry* route_after(const xfrm_state* x, const flow_key* fl, dst_entry* current) {
  if (x->mode == XFRM_MODE_TRANSPORT) return dst_clone(current);
  if (x->mode != XFRM_MODE_TUNNEL) return bundle_error(-EAFNOSUPPORT);
  flow_key k{};
  k.daddr = x->daddr;
  k.saddr = x->saddr;
  k.flowi4_tos = fl->flowi4_tos & 0x1C;
  ipv4_route* rt = ip_route_output_key(current->dev ? dev_net(current->dev) : &init_net, &k);
  if (IS_ERR(rt)) return bundle_error(static_cast<int>(PTR_ERR(rt)));
  if (!rt->dst.dev) {
    ip_rt_put(rt);
    return bundle_error(-ENODEV);
  }
  return &rt->dst;
}

}  // namespace

dst_entry* xfrm_bundle_create(xfrm_state** xv, int n, const flow_key* fl, dst_entry* route) {
  dst_entry* first = nullptr;
  dst_entry* prev = nullptr;
  dst_entry* current = route;  // the plain route in force before each transform
  int err = 0, i = 0;
  while (i < n) {
    dst_entry* dst = xfrm4_dst_alloc(current);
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
  }
  dst_release(route);  // every entry holds its own references
  return first;
}

}  // namespace zelvo
