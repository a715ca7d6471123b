// The core network settings under /proc/sys/net/core.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/log2.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/vmalloc.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sock.h>
#include <zelvo/sysctl.h>

namespace zelvo {

int sysctl_wmem_max = 163840;
int sysctl_rmem_max = 163840;
int sysctl_wmem_default = 163840;
int sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
int net_msg_warn = 1;

namespace {

int one = 1;

// The size of the socket flow table: a write rounds it up to a power of
// two and installs a table of that size with no CPU recorded (0: none).
int rps_sock_flow_sysctl(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  static mutex sock_flow_mutex;
  mutex_lock(&sock_flow_mutex);
  struct rps_sock_flow_table* orig = rps_sock_flow_table;
  int size = orig ? static_cast<int>(orig->mask + 1) : 0;
  ctl_table tmp = {};
  tmp.data = &size;
  tmp.maxlen = sizeof(size);
  tmp.mode = table->mode;
  int ret = proc_dointvec(&tmp, write, buffer, lenp, ppos);
  if (write && !ret) {
    struct rps_sock_flow_table* sock_table = nullptr;
    if (static_cast<u32>(size) > (1u << 30)) {
      mutex_unlock(&sock_flow_mutex);
      return -EINVAL;
    }
    if (size) {
      u32 entries = roundup_pow_of_two(static_cast<u32>(size));
      sock_table = orig;
      if (!orig || entries != orig->mask + 1) {
        sock_table = static_cast<struct rps_sock_flow_table*>(vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(entries)));
        if (!sock_table) {
          mutex_unlock(&sock_flow_mutex);
          return -ENOMEM;
        }
        sock_table->mask = entries - 1;
      }
      for (u32 i = 0; i < entries; ++i) sock_table->ents[i] = RPS_NO_CPU;
    }
    if (sock_table != orig) {
      __atomic_store_n(&rps_sock_flow_table, sock_table, __ATOMIC_RELEASE);
      if (sock_table) atomic_inc(&rps_needed);
      if (orig) {
        atomic_dec_return(&rps_needed);
        synchronize_rcu();
        vfree(orig);
      }
    }
  }
  mutex_unlock(&sock_flow_mutex);
  return ret;
}

ctl_table net_core_table[] = {
    {"wmem_max", &sysctl_wmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"rmem_max", &sysctl_rmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"wmem_default", &sysctl_wmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"rmem_default", &sysctl_rmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one, nullptr},
    {"dev_weight", &weight_p, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"netdev_tstamp_prequeue", &netdev_tstamp_prequeue, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"message_cost", &net_ratelimit_state.interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"message_burst", &net_ratelimit_state.burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"optmem_max", &sysctl_optmem_max, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"rps_sock_flow_entries", nullptr, sizeof(int), 0644, nullptr, rps_sock_flow_sysctl, nullptr, nullptr, nullptr},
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
