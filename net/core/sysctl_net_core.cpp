// The core network settings under /proc/sys/net/core.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/sock.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int sysctl_wmem_max = 163840;
int sysctl_rmem_max = 163840;
int sysctl_wmem_default = 163840;
int sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
int net_msg_cost = 5000;
int net_msg_burst = 10;
int net_msg_warn = 1;

namespace {

int one = 1;
int rps_sock_flow_entries;

ctl_table net_core_table[] = {
    {"wmem_max", &sysctl_wmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"rmem_max", &sysctl_rmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"wmem_default", &sysctl_wmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"rmem_default", &sysctl_rmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"dev_weight", &weight_p, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"netdev_tstamp_prequeue", &netdev_tstamp_prequeue, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"message_cost", &net_msg_cost, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"message_burst", &net_msg_burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"optmem_max", &sysctl_optmem_max, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"rps_sock_flow_entries", &rps_sock_flow_entries, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"netdev_budget", &netdev_budget, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"warnings", &net_msg_warn, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

ctl_table netns_core_table[] = {
    {"somaxconn", &init_net.core.sysctl_somaxconn, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {},
};

int sysctl_core_net_init(net* n) {
  n->core.sysctl_hdr = register_net_sysctl(n, "net/core", netns_core_table);
  return n->core.sysctl_hdr ? 0 : -ENOMEM;
}

void sysctl_core_net_exit(net* n) {
  unregister_sysctl_table(n->core.sysctl_hdr);
  n->core.sysctl_hdr = nullptr;
}

pernet_operations sysctl_core_ops = {.init = sysctl_core_net_init, .exit = sysctl_core_net_exit};

}  // namespace

int sysctl_core_init() {
  static bool done;
  if (done) return 0;
  done = true;
  register_net_sysctl(&init_net, "net/core", net_core_table);
  return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);

}  // namespace zelvo
