// Network namespaces: the initial namespace, the operations run for each
// namespace, and the registration of network sysctls.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/init.h>
#include <zelvo/net_namespace.h>
#include <zelvo/semaphore.h>
#include <zelvo/sysctl.h>

namespace zelvo {

net init_net;

namespace {

semaphore net_mutex = {{}, 1};
list_head pernet_list = {&pernet_list, &pernet_list};
bool ns_ready;

}  // namespace

int net_ns_init() {
  if (ns_ready) return 0;
  ns_ready = true;
  INIT_LIST_HEAD(&init_net.dev_base_head);
  for (u32 i = 0; i < NETDEV_HASHENTRIES; ++i) {
    INIT_HLIST_HEAD(&init_net.dev_name_head[i]);
    INIT_HLIST_HEAD(&init_net.dev_index_head[i]);
  }
  init_net.dev_base_seq = 1;
  init_net.core.sysctl_somaxconn = 128;
  return 0;
}
pure_initcall(net_ns_init);

int register_pernet_subsys(pernet_operations* ops) {
  net_ns_init();
  down(&net_mutex);
  int error = ops->init ? ops->init(&init_net) : 0;
  if (!error) list_add_tail(&ops->list, &pernet_list);
  up(&net_mutex);
  return error;
}

void unregister_pernet_subsys(pernet_operations* ops) {
  down(&net_mutex);
  list_del(&ops->list);
  if (ops->exit) ops->exit(&init_net);
  up(&net_mutex);
}

int net_sysctl_init() { return 0; }

ctl_table_header* register_net_sysctl(net*, const char* path, ctl_table* table) { return register_sysctl(path, table); }

}  // namespace zelvo
