// The policy side's family registry and the operations bundle entries
// share: the MTU they report and their move off a disappearing device.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/dst.h>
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

}  // namespace
}  // namespace zelvo
