// Bundles: the chain of route entries a flow's packets follow out, one
// entry per association in the order they are applied, ending on the
// plain route.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>

namespace zelvo {

dst_entry* xfrm_bundle_create(xfrm_state** xv, int n, const flow_key*, dst_entry* route) {
  dst_entry* first = nullptr;
  dst_entry* prev = nullptr;
  int err = 0, i = 0;
  for (; i < n; ++i) {
    if (xv[i]->mode != XFRM_MODE_TRANSPORT) {
      err = -EAFNOSUPPORT;  // no tunnel mode is built
      break;
    }
    dst_entry* dst = xfrm4_dst_alloc(route);
    if (!dst) {
      err = -ENOBUFS;
      break;
    }
    dst->xfrm = xv[i];  // the entry takes the association's reference
    if (prev) {
      prev->child = dst;  // the parent holds the child's first reference
      dst->flags |= DST_NOHASH;
    } else {
      first = dst;
    }
    prev = dst;
  }
  if (err) {
    for (; i < n; ++i) xfrm_state_put(xv[i]);
    dst_release(first);
    dst_release(route);
    return reinterpret_cast<dst_entry*>(ERR_PTR(err));
  }
  // Each entry's overhead covers its own transform and those below it.
  u32 header = 0;
  for (int k = n - 1; k >= 0; --k) header += xv[k]->header_len;
  for (dst_entry* dst = first; dst; dst = dst->child) {
    dst->header_len = static_cast<u16>(header);
    dst->path = route;
    header -= static_cast<xfrm_state*>(dst->xfrm)->header_len;
  }
  dst_release(route);  // every entry holds its own reference on it
  return first;
}

}  // namespace zelvo
