// Namespace sets at fork and unshare: sharing, the one kind that can be
// created, and the refusals.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid_namespace.h>

#include "ktest_process.h"

namespace zelvo {
namespace {

KTEST(nsproxy, fork_shares_the_set_without_namespace_flags) {
  ktest::test_task t;
  int count = atomic_read(&init_nsproxy.count);
  KEXPECT_EQ(copy_namespaces(CLONE_THREAD, t.get()), 0);
  KEXPECT(t->nsproxy == &init_nsproxy);
  KEXPECT_EQ(atomic_read(&init_nsproxy.count), count + 1);
  atomic_add_return(-1, &init_nsproxy.count);
}

KTEST(nsproxy, only_a_new_mount_namespace_can_be_asked_for_and_only_with_cap_sys_admin) {
  ktest::test_task t;
  struct cases {
    unsigned long flags;
    int expected;
  } table[] = {
      {CLONE_NEWNS, 0},
      {CLONE_NEWUTS, -EINVAL},
      {CLONE_NEWIPC, -EINVAL},
      {CLONE_NEWPID, -EINVAL},
      {CLONE_NEWNET, -EINVAL},
      {CLONE_NEWNS | CLONE_NEWIPC | CLONE_SYSVSEM, -EINVAL},
  };
  int count = atomic_read(&init_nsproxy.count);
  for (const auto& c : table) {
    t->nsproxy = &init_nsproxy;
    KEXPECT_EQ(copy_namespaces(c.flags, t.get()), c.expected);
    KEXPECT_EQ(atomic_read(&init_nsproxy.count), count);
    if (c.expected == 0) {
      KEXPECT(t->nsproxy != &init_nsproxy);
      KEXPECT(t->nsproxy->pid_ns == &init_pid_ns);
      KEXPECT_EQ(atomic_read(&t->nsproxy->count), 1);
      exit_task_namespaces(t.get());
      KEXPECT(t->nsproxy == nullptr);
    } else {
      KEXPECT(t->nsproxy == &init_nsproxy);
    }
  }
  t->nsproxy = &init_nsproxy;
  ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SYS_ADMIN); });
  KEXPECT_EQ(copy_namespaces(CLONE_NEWNS, t.get()), -EPERM);
  nsproxy* out = nullptr;
  KEXPECT_EQ(unshare_nsproxy_namespaces(CLONE_NEWNS, &out, nullptr, nullptr), -EPERM);
  KEXPECT_EQ(unshare_nsproxy_namespaces(0, &out, nullptr, nullptr), 0);
  KEXPECT(out == nullptr);
  KEXPECT_EQ(atomic_read(&init_nsproxy.count), count);
}

}  // namespace
}  // namespace zelvo
