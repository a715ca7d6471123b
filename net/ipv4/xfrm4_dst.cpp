// IPv4's bundle entries: allocated from their own cache, carrying the
// plain route's IPv4 fields and metrics, and delegating path events to it.
#include <zelvo/errno.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>
#include <zelvo/string.h>

namespace zelvo {

extern xfrm_policy_afinfo xfrm4_policy_afinfo;

namespace {

// Valid while every association below it, the plain routes they lead
// from and to, and the policies it was made for are.
dst_entry* xfrm4_dst_check(dst_entry* dst, u32) { return xfrm_bundle_ok(dst) ? dst : nullptr; }

void xfrm4_dst_destroy(dst_entry* dst) {
  xfrm_dst* xdst = to_xfrm_dst(dst);
  xfrm_state_put(static_cast<xfrm_state*>(dst->xfrm));
  for (int i = 0; i < xdst->policy_count; ++i) xfrm_pol_put(xdst->policies[i]);
  dst_release(xdst->route);
  dst_release(xdst->after);
  if (!dst_metrics_read_only(dst)) __dst_destroy_metrics_generic(dst, dst->_metrics);
}

void xfrm4_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu) {
  dst_entry* route = to_xfrm_dst(dst)->route;
  if (route->ops->update_pmtu) route->ops->update_pmtu(route, sk, skb, mtu);
}

void xfrm4_redirect(dst_entry* dst, sock* sk, sk_buff* skb) {
  dst_entry* route = to_xfrm_dst(dst)->route;
  if (route->ops->redirect) route->ops->redirect(route, sk, skb);
}

// Entries below this one leave a device that is going away for good.
void xfrm4_dst_ifdown(dst_entry* dst, net_device* dev, bool unregister) {
  if (unregister) xfrm_dst_ifdown(dst, dev);
}

int xfrm4_garbage_collect(dst_ops* ops);

dst_ops xfrm4_dst_ops = {
    .family = 2,
    .protocol = 0x0008,  // 0x0800 in network order
    .gc_thresh = 1024,
    .gc = xfrm4_garbage_collect,
    .check = xfrm4_dst_check,
    .destroy = xfrm4_dst_destroy,
    .ifdown = xfrm4_dst_ifdown,
    .update_pmtu = xfrm4_update_pmtu,
    .redirect = xfrm4_redirect,
    .local_out = __ip_local_out,
};

// Past twice the threshold, even after the family's collection (deferred
// flow-cache flush), a new bundle entry is refused.
int xfrm4_garbage_collect(dst_ops* ops) {
  if (xfrm4_policy_afinfo.garbage_collect) xfrm4_policy_afinfo.garbage_collect(&init_net);
  int entries = atomic_read(&ops->entries);
  return entries > 0 && static_cast<u32>(entries) > 2 * ops->gc_thresh;
}

}  // namespace

xfrm_policy_afinfo xfrm4_policy_afinfo = {
    .family = 2,
    .dst_ops = &xfrm4_dst_ops,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm4_dst_lookup,
    .get_saddr = xfrm4_get_saddr,
    .decode_session = _decode_session4,
    .get_tos = xfrm4_get_tos,
    .init_dst = nullptr,
    .init_path = xfrm4_init_path,
    .fill_dst = xfrm4_fill_dst,
    .blackhole_route = ipv4_blackhole_route,
};

int xfrm4_policy_afinfo_init() {
  int err = xfrm_policy_register_afinfo(&xfrm4_policy_afinfo);
  return err == -ENOBUFS ? 0 : err;  // registered at an earlier start-up
}

int xfrm4_dst_init() {
  xfrm4_dst_ops.kmem_cachep = kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_dst), 0, SLAB_HWCACHE_ALIGN, nullptr);
  return xfrm4_dst_ops.kmem_cachep ? 0 : -ENOMEM;
}

int xfrm4_fill_dst(xfrm_dst* xdst, net_device*, const flow_key* fl) {
  const ipv4_route* rt = reinterpret_cast<const ipv4_route*>(xdst->route);
  xdst->rt.rt_iif = fl->in_ifindex;
  xdst->rt.rt_genid = rt->rt_genid;
  xdst->rt.rt_is_input = rt->rt_is_input;
  xdst->rt.rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
  xdst->rt.rt_type = rt->rt_type;
  xdst->rt.rt_gateway = rt->rt_gateway;
  xdst->rt.rt_uses_gateway = rt->rt_uses_gateway;
  xdst->rt.rt_pmtu = rt->rt_pmtu;
  INIT_LIST_HEAD(&xdst->rt.rt_uncached);
  return 0;
}

dst_entry* xfrm4_dst_alloc(dst_entry* route, const flow_key* fl) {
  if (!xfrm4_dst_ops.kmem_cachep) return nullptr;
  // Allocation runs the garbage collection when entries abound.
  dst_entry* dst = dst_alloc(&xfrm4_dst_ops, route->dev, 1, DST_OBSOLETE_FORCE_CHK, DST_HOST | DST_NOCACHE);
  if (!dst) return nullptr;
  xfrm_dst* xdst = to_xfrm_dst(dst);
  memset(reinterpret_cast<u8*>(xdst) + sizeof(dst_entry), 0, sizeof(xfrm_dst) - sizeof(dst_entry));
  xdst->route = dst_clone(route);
  // The entry starts with the plain route's metrics, its MTU set once the
  // bundle is complete.
  if (u32* metrics = dst_metrics_write_ptr(dst)) memcpy(metrics, dst_metrics_ptr(route), sizeof(u32) * RTAX_MAX);
  if (xfrm4_policy_afinfo.init_dst) xfrm4_policy_afinfo.init_dst(route->dev ? dev_net(route->dev) : &init_net, xdst);
  xfrm4_fill_dst(xdst, route->dev, fl);  // the device is the route's, referenced by dst_alloc
  dst->input = dst_discard;
  dst->output = xfrm4_output;
  return dst;
}

int xfrm4_output_finish(sk_buff* skb) {
  skb->protocol = cpu_to_be16(ETH_P_IP);
  return xfrm_output(skb);
}

// The packet leaves through the family of its association's outer mode
// (IPv4 for an association without a bound mode).
int xfrm4_output(sk_buff* skb) {
  IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
  auto* x = static_cast<xfrm_state*>(skb_dst(skb)->xfrm);
  if (x && x->outer_encap && x->outer_encap->family_record->output_finish)
    return x->outer_encap->family_record->output_finish(skb);
  return xfrm4_output_finish(skb);
}

namespace {

ctl_table xfrm4_policy_table[] = {
    {"xfrm4_gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

ctl_table_header* xfrm4_sysctl_hdr;

}  // namespace

int xfrm4_net_init(net* n) {
  if (xfrm4_sysctl_hdr) return 0;  // the one namespace has it already
  xfrm4_policy_table[0].data = &xfrm4_dst_ops.gc_thresh;
  xfrm4_sysctl_hdr = register_net_sysctl(n, "net/ipv4", xfrm4_policy_table);
  return xfrm4_sysctl_hdr ? 0 : -ENOMEM;
}

void xfrm4_net_exit(net*) {
  if (!xfrm4_sysctl_hdr) return;
  unregister_net_sysctl_table(xfrm4_sysctl_hdr);
  xfrm4_sysctl_hdr = nullptr;
}

}  // namespace zelvo
