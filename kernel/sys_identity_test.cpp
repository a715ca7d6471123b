// The identity system calls: permission rules, the saved-id rules, the
// per-user record on a real-id change and the file-system id calls.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/sys_identity.h>

#include "ktest_process.h"

namespace zelvo {
namespace {

constexpr u32 KEEP = 0xFFFFFFFFu;

struct ids {
  u32 r, e, s, fs;
};

ids uids() {
  const cred* c = current_cred();
  return {c->uid.val, c->euid.val, c->suid.val, c->fsuid.val};
}
ids gids() {
  const cred* c = current_cred();
  return {c->gid.val, c->egid.val, c->sgid.val, c->fsgid.val};
}

// Sets the four user and group ids and drops every capability.
void become(ids u, ids g) {
  ktest::change_creds([&](cred* c) {
    c->uid = kuid_t{u.r};
    c->euid = kuid_t{u.e};
    c->suid = kuid_t{u.s};
    c->fsuid = kuid_t{u.fs};
    c->gid = kgid_t{g.r};
    c->egid = kgid_t{g.e};
    c->sgid = kgid_t{g.s};
    c->fsgid = kgid_t{g.fs};
    c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
  });
}

bool same(ids a, ids b) { return a.r == b.r && a.e == b.e && a.s == b.s && a.fs == b.fs; }

KTEST(sys_identity, unprivileged_setuid_may_return_to_the_saved_id_only) {
  ktest::test_task t;
  become({1000, 1000, 0, 1000}, {0, 0, 0, 0});
  KEXPECT_EQ(sys_setuid(5), -EPERM);
  KEXPECT(same(uids(), {1000, 1000, 0, 1000}));
  KEXPECT_EQ(sys_setuid(KEEP), -EINVAL);
  KEXPECT_EQ(sys_setuid(0), 0);
  KEXPECT(same(uids(), {1000, 0, 0, 0}));
}

KTEST(sys_identity, privileged_setuid_moves_the_task_to_the_new_user_and_drops_capabilities) {
  ktest::test_task t;
  int root_processes = atomic_read(&root_user.processes);
  KEXPECT_EQ(sys_setuid(1000), 0);
  KEXPECT(same(uids(), {1000, 1000, 1000, 1000}));
  user_struct* up = find_user(kuid_t{1000});
  KASSERT(up != nullptr);
  KEXPECT_EQ(atomic_read(&up->processes), 1);
  KEXPECT_EQ(atomic_read(&root_user.processes), root_processes - 1);
  KEXPECT(current_cred()->user == up);
  // Giving up every root id loses the capabilities.
  KEXPECT(cap_isclear(current_cred()->cap_permitted));
  KEXPECT(cap_isclear(current_cred()->cap_effective));
  KEXPECT_EQ(sys_setuid(0), -EPERM);
  free_uid(up);
}

KTEST(sys_identity, setreuid_and_setresuid_follow_their_permission_and_saved_id_rules) {
  ktest::test_task t;
  struct cases {
    u32 a, b, c;  // c unused by setreuid
    bool res;
    s32 expected;
    ids after;
  } table[] = {
      // Unchanged ids still set the file-system id to the effective one.
      {KEEP, KEEP, 0, false, 0, {1000, 2000, 3000, 2000}},
      // A new effective id other than the real one becomes the saved id too.
      {KEEP, 3000, 0, false, 0, {1000, 3000, 3000, 3000}},
      {KEEP, 1000, 0, false, 0, {1000, 1000, 3000, 1000}},
      // Setting the real id sets the saved id to the new effective one.
      {2000, KEEP, 0, false, 0, {2000, 2000, 2000, 2000}},
      {3000, KEEP, 0, false, -EPERM, {1000, 2000, 3000, 4000}},  // real may take real or effective only
      {KEEP, 5, 0, false, -EPERM, {1000, 2000, 3000, 4000}},
      {3000, 1000, 2000, true, 0, {3000, 1000, 2000, 1000}},
      {KEEP, KEEP, 5, true, -EPERM, {1000, 2000, 3000, 4000}},
  };
  for (const auto& c : table) {
    become({1000, 2000, 3000, 4000}, {0, 0, 0, 0});
    s32 ret = c.res ? sys_setresuid(c.a, c.b, c.c) : sys_setreuid(c.a, c.b);
    KEXPECT_EQ(ret, c.expected);
    ids now = uids();
    KEXPECT(same(now, c.after));
  }
}

KTEST(sys_identity, group_calls_follow_the_same_rules_without_capability_changes) {
  ktest::test_task t;
  become({1000, 1000, 1000, 1000}, {10, 20, 30, 40});
  KEXPECT_EQ(sys_setgid(50), -EPERM);
  KEXPECT_EQ(sys_setgid(30), 0);
  KEXPECT(same(gids(), {10, 30, 30, 30}));
  KEXPECT_EQ(sys_setregid(KEEP, 10), 0);
  KEXPECT(same(gids(), {10, 10, 30, 10}));
  KEXPECT_EQ(sys_setresgid(30, KEEP, 10), 0);
  KEXPECT(same(gids(), {30, 10, 10, 10}));
  KEXPECT_EQ(sys_setresgid(KEEP, 99, KEEP), -EPERM);
  KEXPECT_EQ(sys_setgid(KEEP), -EINVAL);
}

KTEST(sys_identity, setfsuid_reports_the_old_id_and_changes_only_to_a_permitted_one) {
  ktest::test_task t;
  become({1000, 2000, 3000, 2000}, {7, 7, 7, 7});
  KEXPECT_EQ(sys_setfsuid(KEEP), 2000);
  KEXPECT_EQ(sys_setfsuid(5), 2000);
  KEXPECT_EQ(current_cred()->fsuid.val, 2000u);
  KEXPECT_EQ(sys_setfsuid(3000), 2000);
  KEXPECT_EQ(current_cred()->fsuid.val, 3000u);
  KEXPECT_EQ(sys_setfsgid(8), 7);
  KEXPECT_EQ(sys_setfsgid(KEEP), 7);
  // An id of -1 held in the credentials is reported as the overflow id.
  become({KEEP, 0, 0, KEEP}, {KEEP, 0, 0, 0});
  u32 got[3];
  getresuid_values(got);
  KEXPECT_EQ(got[0], 65534u);
  getresgid_values(got);
  KEXPECT_EQ(got[0], 65534u);
  KEXPECT_EQ(sys_setfsuid(0), 65534);
}

}  // namespace
}  // namespace zelvo
