// Output routes through default gateways: among several defaults the one
// whose gateway answers ARP is taken, and the source address a next hop
// keeps follows the addresses of its device.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>

#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

using ktest::nic_addr;

constexpr u32 REMOTE = htonl_c(0xC0000209);  // 192.0.2.9, behind the defaults
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x21};

// The gateway and source of an output route to REMOTE; 0, 0 without one.
struct way_out {
  u32 gateway = 0, source = 0;
};

way_out route_to_remote() {
  flow_key fl{};
  fl.daddr = REMOTE;
  ipv4_route* rt = ip_route_output_key(&init_net, &fl);
  if (IS_ERR(rt)) return {};
  way_out w{rt->rt_gateway, fl.saddr};
  ip_rt_put(rt);
  return w;
}

KTEST(fib_default, output_prefers_a_default_whose_gateway_answers) {
  net_device* dev = ktest::add_inet_nic(21);
  const u32 silent = nic_addr(21, 2), answering = nic_addr(21, 3);
  // Each default goes in front of the ones before: silent is found first.
  KEXPECT_EQ(ktest::add_gateway_route(dev, 0, 0, answering), 0);
  KEXPECT_EQ(ktest::add_gateway_route(dev, 0, 0, silent), 0);

  // Neither answers: the first stays.
  way_out w = route_to_remote();
  KEXPECT_EQ(w.gateway, silent);
  KEXPECT_EQ(w.source, nic_addr(21, 1));

  // The second has a valid ARP entry: it takes over.
  ktest::set_neighbour(dev, answering, PEER_MAC);
  KEXPECT_EQ(route_to_remote().gateway, answering);
  ktest::drop_inet_nic(dev);
}

KTEST(fib_default, next_hop_source_follows_new_addresses) {
  ktest::inet_up();
  net_device* dev = ktest::add_test_nic(22);
  rtnl_lock();
  dev_change_flags(dev, dev->flags | IFF_UP);
  rtnl_unlock();
  // The route comes before the device has an address to send from.
  KEXPECT_EQ(ktest::add_gateway_route(dev, 0, 0, nic_addr(22, 2)), 0);
  rtnl_lock();
  ktest::add_nic_addr(dev, 22, 5);
  rtnl_unlock();
  way_out w = route_to_remote();
  KEXPECT_EQ(w.gateway, nic_addr(22, 2));
  KEXPECT_EQ(w.source, nic_addr(22, 5));
  ktest::drop_inet_nic(dev);
}

}  // namespace
}  // namespace zelvo
