// Network devices. No driver registers one yet, so the index lookup finds
// no device and nothing holds a reference to drop.
#include <zelvo/netdevice.h>

namespace zelvo {

net_device* dev_get_by_index(net*, int) { return nullptr; }

void dev_put(net_device*) {}

}  // namespace zelvo
