// A device going down takes the cached bundles that leave through it out
// of the flow cache at once, and socks' bundles off their list, so that
// their routes and device references do not wait for the next lookup of
// their flows.
#include <zelvo/net/xfrm.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>

namespace zelvo {

namespace {

int xfrm_dev_event(notifier_block*, u32 event, void* ptr) {
  if (event != NETDEV_DOWN) return NOTIFY_DONE;
  flow_cache_flush();
  __xfrm_garbage_collect(dev_net(static_cast<net_device*>(ptr)));
  return NOTIFY_DONE;
}

notifier_block xfrm_dev_notifier = {.notifier_call = xfrm_dev_event, .next = nullptr, .priority = 0};

}  // namespace

int xfrm_dev_init() {
  static bool registered;
  if (registered) return 0;
  registered = true;
  return register_netdevice_notifier(&xfrm_dev_notifier);
}

}  // namespace zelvo
