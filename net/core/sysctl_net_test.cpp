// The network sysctl root: the tables of a namespace are found under
// /proc/sys/net through its set, and access is judged by the namespace's
// administrator, user 0 and group 0 rather than by the table's raw mode.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sysctl.h>

#include "../ktest_net.h"
#include "../../kernel/ktest_process.h"
#include "../../kernel/ktest_sysctl.h"

namespace zelvo {
namespace {

KTEST(net_sysctl, permissions_follow_the_administrator_and_the_root_ids) {
  ktest::net_up();
  struct {
    u32 uid, gid;
    bool net_admin;
    u16 mode;
    int seen;       // the mode the access check uses
    ssize_t write;  // writing /proc/sys/net/core/somaxconn (mode 0644)
  } cases[] = {
      {0, 0, false, 0644, 0666, 0},
      {1000, 1000, true, 0644, 0666, 0},
      {1000, 0, false, 0644, 0044, -EPERM},
      {1000, 0, false, 0600, 0000, -EPERM},
      {1000, 1000, false, 0644, 0644, -EPERM},
  };
  for (const auto& c : cases) {
    int seen = -1;
    ssize_t read = -1, write = -1;
    KASSERT(ktest::run_in_thread([&] {
      ktest::change_creds([&](cred* nw) {
        nw->uid = nw->euid = nw->fsuid = kuid_t{c.uid};
        nw->gid = nw->egid = nw->fsgid = kgid_t{c.gid};
        nw->cap_effective = CAP_EMPTY_SET;
        if (c.net_admin) cap_raise(nw->cap_effective, CAP_NET_ADMIN);
      });
      ctl_table row = {};
      row.procname = "row";
      row.mode = c.mode;
      seen = net_sysctl_root.permissions(&net_sysctl_root, get_current()->nsproxy, &row);
      char buf[16] = {};
      read = ktest::file_io("net/core/somaxconn", buf, sizeof buf, 0);
      char value[] = "128\n";
      write = ktest::file_io("net/core/somaxconn", value, 4, 1);
    }));
    KEXPECT_EQ(seen, c.seen);
    KEXPECT(read > 0);
    KEXPECT_EQ(write, c.write == 0 ? 4 : c.write);
  }
}

KTEST(net_sysctl, tables_live_in_the_namespace_set) {
  ktest::net_up();
  static int value = 7;
  static ctl_table table[] = {
      {.procname = "ktest_value", .data = &value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
      {},
  };
  ctl_table_header* head = register_net_sysctl(&init_net, "net/ktest", table);
  KASSERT(head != nullptr);
  KEXPECT(head->set == &init_net.sysctls);
  KEXPECT(head->root == &net_sysctl_root);
  KEXPECT(init_net.sysctls.is_seen(&init_net.sysctls));
  char buf[16] = {};
  KEXPECT_EQ(ktest::file_io("net/ktest/ktest_value", buf, sizeof buf, 0), 2);
  KEXPECT_STREQ(buf, "7\n");
  unregister_net_sysctl_table(head);
  KEXPECT_EQ(ktest::file_io("net/ktest/ktest_value", buf, sizeof buf, 0), -ENOENT);
}

}  // namespace
}  // namespace zelvo
