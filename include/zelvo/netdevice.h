// Network devices, as far as other subsystems look them up so far.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct net;

inline constexpr int IFNAMSIZ = 16;

struct net_device {
  char name[IFNAMSIZ];
  int ifindex;
};

// The device of the namespace with the interface index, with a reference
// taken (dropped with dev_put); null when there is none.
net_device* dev_get_by_index(net* n, int ifindex);
void dev_put(net_device* dev);

}  // namespace zelvo
