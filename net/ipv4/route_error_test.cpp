// The unreachable handler of a forwarding host: ICMP errors to one source
// come in bursts of five and then one per second; a host that does not
// forward sends none.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/ip_stats.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

u32 errors_for(int packets) {
  u32 before = icmp_statistics[ICMP_MIB_OUTMSGS];
  ktest::frame f = ktest::ipv4_frame(17, 8);
  f.ip()->daddr = htonl_c(0x0A010101);  // no route leads there
  ktest::reseal(f);
  for (int i = 0; i < packets; ++i) ktest::inject(f);
  return icmp_statistics[ICMP_MIB_OUTMSGS] - before;
}

KTEST(route, unreachable_errors_are_rate_limited_per_source) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  in_device* idev = __in_dev_get_rtnl(ktest::loopback());
  KASSERT(idev != nullptr);
  u32 no_routes = ip_statistics[IPSTATS_MIB_INNOROUTES];
  KEXPECT_EQ(errors_for(3), 0u);
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_INNOROUTES], no_routes + 3);
  ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 1);
  // Let the source's bucket fill after whatever earlier tests sent it.
  jiffies_64 = jiffies_64 + 10 * HZ;
  KEXPECT_EQ(errors_for(10), 5u);
  jiffies_64 = jiffies_64 + HZ;
  KEXPECT_EQ(errors_for(3), 1u);
  jiffies_64 = jiffies_64 + 3 * HZ;
  KEXPECT_EQ(errors_for(5), 3u);
  ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 0);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
