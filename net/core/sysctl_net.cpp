// The sysctl root of the network settings: every namespace has its own set
// of tables under /proc/sys/net, seen by the tasks of that namespace, with
// access judged by the namespace's administrator rather than raw ids.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/net_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/sysctl.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

namespace {

net* net_of(nsproxy* namespaces) { return namespaces && namespaces->net_ns ? namespaces->net_ns : &init_net; }

sysctl_set* net_ctl_header_lookup(sysctl_root*, nsproxy* namespaces) { return &net_of(namespaces)->sysctls; }

int is_seen(sysctl_set* set) { return &net_of(get_current()->nsproxy)->sysctls == set; }

// The administrator of the namespace, or user 0, gets the owner's bits in
// every position; group 0 gets the group's bits for group and others.
int net_ctl_permissions(sysctl_root*, nsproxy*, ctl_table* table) {
  int mode = table->mode;
  const cred* c = current_cred();
  if (ns_capable(&init_user_ns, CAP_NET_ADMIN) || uid_eq(c->uid, GLOBAL_ROOT_UID)) {
    int owner = (mode >> 6) & 7;
    return (owner << 6) | (owner << 3) | owner;
  }
  if (gid_eq(c->gid, GLOBAL_ROOT_GID)) {
    int group = (mode >> 3) & 7;
    return (group << 3) | group;
  }
  return mode;
}

int sysctl_net_init(net* n) {
  setup_sysctl_set(&n->sysctls, &net_sysctl_root, is_seen);
  return 0;
}

void sysctl_net_exit(net* n) { retire_sysctl_set(&n->sysctls); }

pernet_operations sysctl_pernet_ops = {
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
};

ctl_table empty[1];

}  // namespace

sysctl_root net_sysctl_root = {
    .lookup = net_ctl_header_lookup,
    .permissions = net_ctl_permissions,
};

int net_sysctl_init() {
  static bool done;
  if (done) return 0;
  // An empty "net" directory in the main tree, so that the links of the
  // namespace tables have a place.
  if (!register_sysctl("net", empty)) return -ENOMEM;
  int ret = register_pernet_subsys(&sysctl_pernet_ops);
  if (ret) return ret;
  register_sysctl_root(&net_sysctl_root);
  done = true;
  return 0;
}

ctl_table_header* register_net_sysctl(net* n, const char* path, ctl_table* table) {
  return __register_sysctl_table(&n->sysctls, path, table);
}

void unregister_net_sysctl_table(ctl_table_header* header) { unregister_sysctl_table(header); }

}  // namespace zelvo
