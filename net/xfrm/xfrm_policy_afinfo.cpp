// The registry of address families' records for the policy side, and the
// route-entry operations bundle entries of every family share: a family
// leaves an operation empty to get the common one at registration.
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

spinlock xfrm_policy_afinfo_lock;
xfrm_policy_afinfo* policy_afinfo_table[NPROTO];

bool family_fits(unsigned int family) { return family < static_cast<unsigned int>(NPROTO); }

dst_entry* xfrm_dst_check(dst_entry* dst, u32) { return dst->obsolete < 0 && xfrm_bundle_ok(dst) ? dst : nullptr; }

u32 xfrm_default_advmss(const dst_entry* dst) {
  u32 advmss = dst_metrics_ptr(dst->path)[RTAX_ADVMSS - 1];
  return advmss ? advmss : dst->path->ops->default_advmss(dst->path);
}

dst_entry* xfrm_negative_advice(dst_entry* dst) {
  if (!dst->obsolete) return dst;
  dst_release(dst);
  return nullptr;
}

void xfrm_link_failure(sk_buff*) {}

neighbour* xfrm_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr) {
  return dst->path->ops->neigh_lookup(dst, skb, daddr);
}

void xfrm_garbage_collect_deferred(net* n) {
  flow_cache_flush_deferred();
  __xfrm_garbage_collect(n);
}

// Fills the operations the family left empty with the common ones.
void fill_dst_ops(xfrm_policy_afinfo* afinfo) {
  dst_ops* ops = afinfo->dst_ops;
  if (!ops->check) ops->check = xfrm_dst_check;
  if (!ops->default_advmss) ops->default_advmss = xfrm_default_advmss;
  if (!ops->mtu) ops->mtu = xfrm_mtu;
  if (!ops->negative_advice) ops->negative_advice = xfrm_negative_advice;
  if (!ops->link_failure) ops->link_failure = xfrm_link_failure;
  if (!ops->neigh_lookup) ops->neigh_lookup = xfrm_neigh_lookup;
  if (!afinfo->garbage_collect) afinfo->garbage_collect = xfrm_garbage_collect_deferred;
}

}  // namespace

u32 xfrm_mtu(const dst_entry* dst) {
  u32 mtu = dst_metrics_ptr(dst)[RTAX_MTU - 1];
  return mtu ? mtu : dst_mtu(dst->path);
}

void xfrm_dst_ifdown(dst_entry* dst, net_device* dev) {
  net_device* lo = dev_net(dev)->loopback_dev;
  for (dst = dst->child; dst && dst->xfrm && dst->dev == dev; dst = dst->child) {
    dev_hold(lo);
    dst->dev = lo;
    dev_put(dev);
  }
}

int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo) {
  if (!afinfo) return -EINVAL;
  if (!family_fits(afinfo->family)) return -EAFNOSUPPORT;
  spin_guard_bh g(&xfrm_policy_afinfo_lock);
  if (policy_afinfo_table[afinfo->family]) return -ENOBUFS;
  fill_dst_ops(afinfo);
  __atomic_store_n(&policy_afinfo_table[afinfo->family], afinfo, __ATOMIC_RELEASE);
  return 0;
}

int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo) {
  if (!afinfo) return -EINVAL;
  if (!family_fits(afinfo->family)) return -EAFNOSUPPORT;
  {
    spin_guard_bh g(&xfrm_policy_afinfo_lock);
    xfrm_policy_afinfo* cur = policy_afinfo_table[afinfo->family];
    if (cur && cur != afinfo) return -EINVAL;
    __atomic_store_n(&policy_afinfo_table[afinfo->family], nullptr, __ATOMIC_RELEASE);
  }
  synchronize_rcu();  // no reader holds the record any more
  dst_ops* ops = afinfo->dst_ops;
  ops->kmem_cachep = nullptr;
  ops->check = nullptr;
  ops->negative_advice = nullptr;
  ops->link_failure = nullptr;
  afinfo->garbage_collect = nullptr;
  return 0;
}

xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned int family) {
  if (!family_fits(family)) return nullptr;
  return __atomic_load_n(&policy_afinfo_table[family], __ATOMIC_ACQUIRE);
}

int __xfrm_decode_session(sk_buff* skb, flow_key* fl, unsigned int family, bool reverse) {
  xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(family);
  if (!afinfo) return -EAFNOSUPPORT;
  return afinfo->decode_session(skb, fl, reverse);
}

}  // namespace zelvo
