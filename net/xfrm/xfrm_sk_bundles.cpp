// Bundles made for a sock's own policy stay out of the flow cache. Each is
// also put on one list, with a reference of its own, until the next
// collection: a device going down or the family's garbage collection lets
// go of them all, so that the routes and devices they hold are freed as
// soon as their socks are done with them.
#include <zelvo/net/dst.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/spinlock.h>

namespace zelvo {

dst_entry* xfrm_policy_sk_bundles;
spinlock xfrm_policy_sk_bundle_lock;

void xfrm_policy_sk_bundle_add(dst_entry* bundle) {
  dst_hold(bundle);
  spin_guard_bh g(&xfrm_policy_sk_bundle_lock);
  bundle->next = xfrm_policy_sk_bundles;
  xfrm_policy_sk_bundles = bundle;
}

void __xfrm_garbage_collect(net*) {
  dst_entry* head;
  {
    spin_guard_bh g(&xfrm_policy_sk_bundle_lock);
    head = xfrm_policy_sk_bundles;
    xfrm_policy_sk_bundles = nullptr;
  }
  // The list's reference goes; a bundle no sock holds any more is freed.
  while (dst_entry* dst = head) {
    head = dst->next;
    dst->next = nullptr;
    dst_release(dst);
  }
}

}  // namespace zelvo
