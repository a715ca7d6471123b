// Network namespaces and the operations run for each of them.
#include <zelvo/net_namespace.h>
#include <zelvo/semaphore.h>

namespace zelvo {

net init_net;

namespace {

semaphore net_mutex = {{}, 1};
list_head pernet_list = {&pernet_list, &pernet_list};

}  // namespace

int register_pernet_subsys(pernet_operations* ops) {
  down(&net_mutex);
  int error = ops->init ? ops->init(&init_net) : 0;
  if (!error) list_add_tail(&ops->list, &pernet_list);
  up(&net_mutex);
  return error;
}

}  // namespace zelvo
