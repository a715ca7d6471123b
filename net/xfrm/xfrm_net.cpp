// IPsec's start-up: the namespace's databases, device notices and
// settings, set up when the namespace comes and torn down when it goes.
#include "xfrm_policy_tables.h"

#include <zelvo/mutex.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>

namespace zelvo {

namespace {

int xfrm_net_init(net* n) {
  int err = xfrm_state_init(n);
  if (err) return err;
  err = xfrm_policy_init(n);
  if (!err) err = xfrm_dev_init();
  if (!err) err = xfrm_sysctl_init(n);
  if (err) {
    xfrm_policy_fini(n);
    xfrm_state_fini(n);
  }
  return err;
}

void xfrm_net_exit(net* n) {
  xfrm_sysctl_fini(n);
  xfrm_policy_fini(n);
  xfrm_state_fini(n);
}

pernet_operations xfrm_net_ops = {.init = xfrm_net_init, .exit = xfrm_net_exit};

}  // namespace

mutex xfrm_cfg_mutex;

int xfrm_init() {
  mutex_init(&xfrm_cfg_mutex);
  xfrm_input_init();
  return register_pernet_subsys(&xfrm_net_ops);
}

}  // namespace zelvo
