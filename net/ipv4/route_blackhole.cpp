// Blackhole copies of IPv4 routes: a route that keeps the original's IPv4
// fields and device, but discards whatever is sent or received
// through it. IPsec hands one out for a flow whose associations are still
// being negotiated, so that the sender neither fails nor sends in clear.
#include <zelvo/errno.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>

namespace zelvo {

namespace {

dst_entry* ipv4_blackhole_dst_check(dst_entry*, u32) { return nullptr; }

u32 ipv4_blackhole_mtu(const dst_entry* dst) {
  u32 mtu = reinterpret_cast<const ipv4_route*>(dst)->rt_pmtu;
  return mtu ? mtu : dst->dev ? dst->dev->mtu : 576;
}

// Nothing learnt about the path changes a route that sends nothing.
void ipv4_rt_blackhole_update_pmtu(dst_entry*, sock*, sk_buff*, u32) {}
void ipv4_rt_blackhole_redirect(dst_entry*, sock*, sk_buff*) {}
u32* ipv4_rt_blackhole_cow_metrics(dst_entry*, unsigned long) { return nullptr; }

dst_ops ipv4_dst_blackhole_ops = {
    .family = 2,
    .protocol = 0x0008,  // 0x0800 in network order
    .gc_thresh = ~0u,
    .check = ipv4_blackhole_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_blackhole_mtu,
    .cow_metrics = ipv4_rt_blackhole_cow_metrics,
    .update_pmtu = ipv4_rt_blackhole_update_pmtu,
    .redirect = ipv4_rt_blackhole_redirect,
    .neigh_lookup = ipv4_neigh_lookup,
};

}  // namespace

dst_entry* ipv4_blackhole_route(net*, dst_entry* dst_orig) {
  ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
  auto* ort = reinterpret_cast<ipv4_route*>(dst_orig);
  dst_entry* dst = dst_alloc(&ipv4_dst_blackhole_ops, dst_orig->dev, 1, DST_OBSOLETE_NONE, DST_NOCACHE);
  if (!dst) {
    dst_release(dst_orig);
    return reinterpret_cast<dst_entry*>(ERR_PTR(-ENOMEM));
  }
  auto* rt = reinterpret_cast<ipv4_route*>(dst);
  dst->__use = 1;
  dst->input = dst->output = dst_discard;
  rt->rt_is_input = ort->rt_is_input;
  rt->rt_iif = ort->rt_iif;
  rt->rt_pmtu = ort->rt_pmtu;
  rt->rt_genid = ort->rt_genid;
  rt->rt_flags = ort->rt_flags;
  rt->rt_type = ort->rt_type;
  rt->rt_gateway = ort->rt_gateway;
  rt->rt_uses_gateway = ort->rt_uses_gateway;
  INIT_LIST_HEAD(&rt->rt_uncached);
  dst_release(dst_orig);
  return dst;
}

}  // namespace zelvo
