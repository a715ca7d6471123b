// The policy side's family registry and the operations bundle entries
// share: the MTU they report and their move off a disappearing device.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/err.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/route.h>
#include <zelvo/net_util.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>

#include "../ipv4/ktest_inet.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

KTEST(xfrm_policy_afinfo, registry_and_common_operations) {
  ktest::inet_up();
  KEXPECT(xfrm_policy_get_afinfo(2) != nullptr);  // IPv4's, from start-up
  dst_ops ops{};
  xfrm_policy_afinfo spare{};
  spare.family = 30;
  spare.dst_ops = &ops;
  xfrm_policy_afinfo other = spare;
  xfrm_policy_afinfo far = spare;
  far.family = 41;
  KEXPECT_EQ(xfrm_policy_register_afinfo(nullptr), -EINVAL);
  KEXPECT_EQ(xfrm_policy_register_afinfo(&far), -EAFNOSUPPORT);
  KEXPECT_EQ(xfrm_policy_register_afinfo(&spare), 0);
  KEXPECT_EQ(xfrm_policy_register_afinfo(&other), -ENOBUFS);
  KEXPECT_EQ(xfrm_policy_unregister_afinfo(&other), -EINVAL);
  KEXPECT(xfrm_policy_get_afinfo(30) == &spare);
  // The empty operations got the common ones.
  KEXPECT(ops.mtu == xfrm_mtu && ops.check && ops.negative_advice && ops.link_failure && ops.neigh_lookup);
  KEXPECT(spare.garbage_collect != nullptr);
  KEXPECT_EQ(__xfrm_decode_session(nullptr, nullptr, 31, false), -EAFNOSUPPORT);
  KEXPECT_EQ(xfrm_policy_unregister_afinfo(&spare), 0);
  KEXPECT(xfrm_policy_get_afinfo(30) == nullptr);
  KEXPECT(!ops.check && !spare.garbage_collect);
}

u32 path_mtu(const dst_entry*) { return 1500; }

// An entry's own MTU metric wins; without one the route it ends in decides.
KTEST(xfrm_policy_afinfo, bundle_mtu_from_metric_or_path) {
  dst_ops path_ops{};
  path_ops.mtu = path_mtu;
  u32 metrics[RTAX_MAX] = {};
  dst_entry path{};
  path.ops = &path_ops;
  dst_entry entry{};
  entry.path = &path;
  entry._metrics = reinterpret_cast<unsigned long>(metrics);
  KEXPECT_EQ(xfrm_mtu(&entry), 1500u);
  metrics[1] = 1400;
  KEXPECT_EQ(xfrm_mtu(&entry), 1400u);
}

// Entries below the first that carry an association and use the device
// move to the loopback device; the plain route at the end stays.
KTEST(xfrm_policy_afinfo, ifdown_moves_transform_entries_to_loopback) {
  net_device* nic = ktest::add_test_nic(7);
  KASSERT(nic != nullptr);
  net_device* lo = init_net.loopback_dev;
  int dummy_state;
  dst_entry chain[4] = {};
  for (int i = 0; i < 4; i++) {
    chain[i].dev = nic;
    chain[i].child = i < 3 ? &chain[i + 1] : nullptr;
    chain[i].xfrm = i < 3 ? &dummy_state : nullptr;
  }
  int nic_refs = netdev_refcnt_read(nic), lo_refs = netdev_refcnt_read(lo);
  dev_hold(nic);
  dev_hold(nic);
  xfrm_dst_ifdown(&chain[0], nic);
  KEXPECT(chain[0].dev == nic);  // the entry given is its caller's
  KEXPECT(chain[1].dev == lo && chain[2].dev == lo);
  KEXPECT(chain[3].dev == nic);
  KEXPECT_EQ(netdev_refcnt_read(nic), nic_refs);
  KEXPECT_EQ(netdev_refcnt_read(lo), lo_refs + 2);
  dev_put(lo);
  dev_put(lo);
  ktest::remove_test_nic(nic);
}

KTEST(xfrm_policy_afinfo, ipv4_record_routes_tunnel_ends_and_bounds_entries) {
  ktest::inet_up();
  ktest::reset_lo();  // earlier suites may have left lo up
  xfrm_policy_afinfo* v4 = xfrm_policy_get_afinfo(2);
  KASSERT(v4 != nullptr);
  KASSERT(v4->get_saddr && v4->dst_lookup && v4->get_tos && v4->fill_dst && v4->init_path);
  const u32 peer = htonl_c(0x7F000002), local = htonl_c(0x7F000001);
  u32 saddr = 0;
  KEXPECT_EQ(v4->get_saddr(&init_net, &saddr, peer), -EHOSTUNREACH);  // lo down: no route
  ktest::set_lo_up(true);
  KEXPECT_EQ(v4->get_saddr(&init_net, &saddr, peer), 0);
  KEXPECT_EQ(saddr, local);
  dst_entry* dst = v4->dst_lookup(&init_net, 0, &local, peer);
  KEXPECT(!IS_ERR(dst) && dst->dev == ktest::loopback());
  if (!IS_ERR(dst)) dst_release(dst);
  ktest::reset_lo();
  flow_key fl{};
  fl.tos = 0xFF;
  KEXPECT_EQ(v4->get_tos(&fl), 0x1C);
  // New entries are refused only past twice the threshold.
  dst_ops* ops = v4->dst_ops;
  KEXPECT_EQ(ops->gc_thresh, 1024u);
  const struct {
    int entries;
    int refused;
  } cases[] = {{2048, 0}, {2049, 1}};
  int saved = atomic_read(&ops->entries);
  for (const auto& c : cases) {
    atomic_set(&ops->entries, c.entries);
    KEXPECT_EQ(ops->gc(ops), c.refused);
  }
  atomic_set(&ops->entries, saved);
}

}  // namespace
}  // namespace zelvo
