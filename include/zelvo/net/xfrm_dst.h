// An entry of an IPsec bundle: a chain of routes, one per association,
// that a flow's packets follow on the way out. Each entry is an IPv4 route
// (its fields copied from the plain route), so code that reads a socket's
// route reads a bundle's first entry the same way.
#pragma once

#include <zelvo/net/route.h>

namespace zelvo {

struct xfrm_dst {
  ipv4_route rt;
  // The plain route in force before this entry's transform (referenced);
  // after the last entry the packet continues on it.
  dst_entry* route;
};

inline xfrm_dst* to_xfrm_dst(dst_entry* dst) { return reinterpret_cast<xfrm_dst*>(dst); }

}  // namespace zelvo
