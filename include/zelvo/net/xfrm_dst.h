// An entry of an IPsec bundle: a chain of routes, one per association,
// that a flow's packets follow on the way out. Each entry is an IPv4 route
// (its fields copied from the plain route), so code that reads a socket's
// route reads a bundle's first entry the same way.
#pragma once

#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_flow_cache.h>

namespace zelvo {

struct xfrm_dst {
  ipv4_route rt;
  // The plain route in force before this entry's transform (referenced).
  dst_entry* route;
  // The plain route in force after it (referenced): the route to the far
  // end of a tunnel, else the same as route. After the last entry the
  // packet continues on it.
  dst_entry* after;
  // The flow cache's handle on a bundle made for the main policies.
  flow_cache_object flow_object;
  // What the first entry records for the flow: the policies (referenced)
  // and their generation when the bundle was made, and the transforms
  // they need (-1 block, 0 none, n > 0 that many). A dummy bundle has no
  // `route`: it only records these for the flow cache.
  xfrm_policy* policies[XFRM_POLICY_TYPE_MAX];
  int policy_count;
  int transform_count;
  u32 policy_generation;
  // What each entry saw when it was made or last checked: its
  // association's generation, the MTU of its `route` and of the entry
  // below it; a change in an MTU recomputes the MTUs above.
  u32 state_generation;
  u32 route_mtu_cached;
  u32 child_mtu_cached;
  // Passed to the check of `route` and of the path (0 for IPv4 routes).
  u32 route_cookie;
  u32 path_cookie;
};

// Bytes an association puts in front of a packet: its transform's header,
// and for a tunnel the outer IPv4 header too.
struct xfrm_state;
u32 xfrm_state_overhead(const xfrm_state* x);

inline xfrm_dst* to_xfrm_dst(dst_entry* dst) { return reinterpret_cast<xfrm_dst*>(dst); }

}  // namespace zelvo
