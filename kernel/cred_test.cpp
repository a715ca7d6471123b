// Credentials, per-user records, groups and capabilities.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/key.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/mm.h>
#include <zelvo/nsproxy.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>

#include "ktest_process.h"

namespace zelvo {
namespace {

constexpr kuid_t UID_1000{1000};

// Kernel buffers passed where the calls take user addresses.
u32 ktest_kaddr(const void* p) { return __user_copy_kaddr(p); }

// Moves the credentials' real user to uid, as set_user does.
void switch_user(cred* c, kuid_t uid) {
  user_struct* up = alloc_uid(uid);
  free_uid(c->user);
  c->user = up;
  c->uid = uid;
}

KTEST(cred, commit_moves_the_process_count_to_the_new_user_and_replaces_both_pointers) {
  ktest::test_task t;
  const cred* old = t->cred;
  int root_processes = atomic_read(&root_user.processes);
  int old_usage = atomic_read(&old->usage);
  ktest::change_creds([](cred* c) {
    switch_user(c, UID_1000);
    c->euid = c->fsuid = UID_1000;
  });
  user_struct* up = find_user(UID_1000);
  KASSERT(up != nullptr);
  KEXPECT_EQ(atomic_read(&up->processes), 1);
  KEXPECT_EQ(atomic_read(&root_user.processes), root_processes - 1);
  KEXPECT(t->cred == t->real_cred);
  KEXPECT_EQ(t->cred->euid.val, 1000u);
  KEXPECT_EQ(atomic_read(&t->cred->usage), 2);
  KEXPECT_EQ(atomic_read(&old->usage), old_usage - 2);
  // Back to root: the counts return.
  ktest::change_creds([](cred* c) {
    switch_user(c, GLOBAL_ROOT_UID);
    c->euid = c->fsuid = GLOBAL_ROOT_UID;
  });
  KEXPECT_EQ(atomic_read(&up->processes), 0);
  KEXPECT_EQ(atomic_read(&root_user.processes), root_processes);
  free_uid(up);
  rcu_barrier();
  // The last reference gone, the record left the hash.
  KEXPECT(find_user(UID_1000) == nullptr);
}

KTEST(cred, override_changes_only_the_subjective_credentials_until_reverted) {
  ktest::test_task t;
  const cred* objective = t->real_cred;
  cred* nw = prepare_creds();
  KASSERT(nw != nullptr);
  nw->fsuid = UID_1000;
  const cred* old = override_creds(nw);
  KEXPECT(t->cred == nw);
  KEXPECT(t->real_cred == objective);
  KEXPECT_EQ(current_cred()->fsuid.val, 1000u);
  KEXPECT_EQ(__task_cred(t.get())->fsuid.val, 0u);
  revert_creds(old);
  KEXPECT(t->cred == objective);
  KEXPECT_EQ(atomic_read(&nw->usage), 1);  // the caller's own reference
  put_cred(nw);
}

KTEST(cred, fork_shares_with_threads_copies_for_processes_and_refuses_new_user_namespaces) {
  ktest::test_task parent;
  ktest::test_task child;
  const cred* mine = parent->cred;
  int processes = atomic_read(&root_user.processes);

  child->cred = child->real_cred = mine;  // as the task record copy leaves them
  put_cred(child->cred);  // the fixture's references give way to the copied pointers
  put_cred(child->cred);
  int usage = atomic_read(&mine->usage);
  KEXPECT_EQ(copy_creds(child.get(), CLONE_THREAD), 0);
  KEXPECT(child->cred == mine);
  KEXPECT(child->real_cred == mine);
  KEXPECT_EQ(atomic_read(&mine->usage), usage + 2);
  KEXPECT_EQ(atomic_read(&root_user.processes), processes + 1);
  exit_creds(child.get());

  child->cred = child->real_cred = mine;
  KEXPECT_EQ(copy_creds(child.get(), 0), 0);
  KEXPECT(child->cred != mine);
  KEXPECT(child->cred == child->real_cred);
  KEXPECT_EQ(atomic_read(&child->cred->usage), 2);
  exit_creds(child.get());

  child->cred = child->real_cred = mine;
  KEXPECT_EQ(copy_creds(child.get(), CLONE_NEWUSER), -EINVAL);
  child->cred = child->real_cred = get_cred(get_cred(mine));  // for the fixture's release
  atomic_set(&root_user.processes, processes);
}

KTEST(cred, kernel_credentials_have_no_keyrings_and_the_thread_keyring_default) {
  ktest::test_task t;
  cred* c = prepare_kernel_cred(nullptr);
  KASSERT(c != nullptr);
  KEXPECT_EQ(atomic_read(&c->usage), 1);
  KEXPECT_EQ(c->request_dest, KEY_REQKEY_DEFL_THREAD_KEYRING);
  KEXPECT(c->user == &root_user);
  KEXPECT_EQ(c->cap_effective.cap[1], 0xFFFFFFFFu);
  abort_creds(c);
}

KTEST(cred, alloc_uid_on_two_cpus_at_once_hashes_one_record) {
  ktest::process_caches_up();
  static constexpr kuid_t uid{4242};
  struct race {
    user_struct* got[2];
    u32 go;
  } r{{nullptr, nullptr}, 0};
  auto on_cpu1 = [](void* arg) {
    auto* rr = static_cast<race*>(arg);
    while (!__atomic_load_n(&rr->go, __ATOMIC_ACQUIRE)) checkpoint();
    rr->got[1] = alloc_uid(uid);
  };
  constexpr u32 order = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;
  auto* stack = reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, order));
  KASSERT(stack != nullptr);
  KASSERT(ktest::start_on_cpu(1, stack, on_cpu1, &r));
  __atomic_store_n(&r.go, 1, __ATOMIC_RELEASE);
  r.got[0] = alloc_uid(uid);
  KEXPECT(ktest::wait_for_cpu(1, 1000000));
  free_pages(reinterpret_cast<unsigned long>(stack), order);
  KEXPECT(r.got[0] != nullptr);
  KEXPECT(r.got[0] == r.got[1]);
  KEXPECT_EQ(atomic_read(&r.got[0]->count), 2);
  free_uid(r.got[0]);
  free_uid(r.got[1]);
  KEXPECT(find_user(uid) == nullptr);
}

// ---- Groups ----------------------------------------------------------------

KTEST(groups, setgroups_sorts_unsigned_and_uses_the_inline_block_up_to_32) {
  ktest::test_task t;
  struct cases {
    s32 count;
    bool inline_block;
  } table[] = {{32, true}, {33, false}, {1025, false}};
  // In simulated RAM, where the calls' user copies can reach them.
  auto* list = static_cast<u32*>(kmalloc(1025 * sizeof(u32), GFP_KERNEL));
  auto* out = static_cast<u32*>(kmalloc(1025 * sizeof(u32), GFP_KERNEL));
  for (const auto& c : table) {
    // Descending, with gids above 2^31 that a signed order would misplace.
    for (s32 i = 0; i < c.count; ++i) list[i] = 0xFFFFFFF0u - static_cast<u32>(i) * 0x100000u;
    KEXPECT_EQ(sys_setgroups(c.count, ktest_kaddr(list)), 0);
    group_info* gi = t->cred->group_info;
    KEXPECT_EQ(gi->ngroups, c.count);
    KEXPECT_EQ(gi->blocks[0] == gi->small_block, c.inline_block);
    KEXPECT_EQ(sys_getgroups(0, 0), c.count);
    KEXPECT_EQ(sys_getgroups(c.count, ktest_kaddr(out)), c.count);
    bool sorted = true;
    for (s32 i = 1; i < c.count; ++i) sorted &= out[i - 1] < out[i];
    KEXPECT(sorted);
    KEXPECT(in_group_p(kgid_t{list[c.count - 1]}));
    KEXPECT(in_egroup_p(kgid_t{list[0]}));
    KEXPECT(!in_group_p(kgid_t{7}));
  }
  KEXPECT(in_group_p(GLOBAL_ROOT_GID));  // the file-system gid
  kfree(list);
  kfree(out);
}

KTEST(groups, bad_group_calls_are_refused_and_change_nothing) {
  ktest::test_task t;
  u32 list[3] = {5, 6, 7};
  KEXPECT_EQ(sys_setgroups(3, ktest_kaddr(list)), 0);
  u32 bad[2] = {1, 0xFFFFFFFFu};
  KEXPECT_EQ(sys_setgroups(2, ktest_kaddr(bad)), -EINVAL);
  KEXPECT_EQ(sys_setgroups(NGROUPS_MAX + 1, ktest_kaddr(list)), -EINVAL);
  KEXPECT_EQ(sys_setgroups(-1, ktest_kaddr(list)), -EINVAL);
  u32 out[3];
  KEXPECT_EQ(sys_getgroups(2, ktest_kaddr(out)), -EINVAL);
  KEXPECT_EQ(sys_getgroups(-1, ktest_kaddr(out)), -EINVAL);
  ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SETGID); });
  KEXPECT_EQ(sys_setgroups(1, ktest_kaddr(list)), -EPERM);
  KEXPECT_EQ(t->cred->group_info->ngroups, 3);
}

// ---- Capabilities ----------------------------------------------------------

KTEST(capability, tests_follow_the_effective_set_of_the_right_credentials) {
  ktest::test_task t;
  KEXPECT(capable(CAP_SYS_ADMIN));
  KEXPECT(has_capability_noaudit(t.get(), CAP_SYSLOG));
  ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SYSLOG); });
  KEXPECT(!capable(CAP_SYSLOG));
  KEXPECT(!has_capability(t.get(), CAP_SYSLOG));
  KEXPECT(capable(CAP_KILL));
  // An override changes what the task uses, not what others see.
  cred* nw = prepare_creds();
  cap_raise(nw->cap_effective, CAP_SYSLOG);
  const cred* old = override_creds(nw);
  KEXPECT(capable(CAP_SYSLOG));
  KEXPECT(!has_capability_noaudit(t.get(), CAP_SYSLOG));
  revert_creds(old);
  put_cred(nw);
}

KTEST(capability, a_granted_capability_marks_the_task_as_privileged) {
  ktest::test_task t;
  ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SYSLOG); });
  KEXPECT(!capable(CAP_SYSLOG));
  KEXPECT(!(t->flags & TASK_F_SUPERPRIV));  // a refusal leaves no mark
  KEXPECT(capable(CAP_SYS_ADMIN));
  KEXPECT(t->flags & TASK_F_SUPERPRIV);
}

KTEST(capability, capget_validates_the_version_and_writes_back_the_current_one) {
  ktest::test_task t;
  user_cap_data data[2];
  user_cap_header h{0, 0};
  KEXPECT_EQ(capget_to_data(&h, nullptr), 0);
  KEXPECT_EQ(h.version, CAPABILITY_VERSION_3);
  h = {0, 0};
  KEXPECT_EQ(capget_to_data(&h, data), -EINVAL);
  KEXPECT_EQ(h.version, CAPABILITY_VERSION_3);
  h = {CAPABILITY_VERSION_3, -1};
  KEXPECT_EQ(capget_to_data(&h, data), -EINVAL);
  h = {CAPABILITY_VERSION_3, 12345};
  KEXPECT_EQ(capget_to_data(&h, data), -ESRCH);
  h = {CAPABILITY_VERSION_3, 0};
  KEXPECT_EQ(capget_to_data(&h, data), 0);
  KEXPECT_EQ(data[0].effective, 0xFFFFFFFFu);
  KEXPECT_EQ(data[1].permitted, 0xFFFFFFFFu);
  KEXPECT_EQ(data[0].inheritable, 0u);
}

KTEST(capability, capset_of_version_1_clears_the_upper_capabilities) {
  ktest::test_task t;
  user_cap_header h{CAPABILITY_VERSION_1, 0};
  user_cap_data data[2] = {{0x20, 0x20, 0}, {0xFF, 0xFF, 0}};
  KEXPECT_EQ(capset_from_data(&h, data), 0);
  KEXPECT_EQ(t->cred->cap_effective.cap[0], 0x20u);
  KEXPECT_EQ(t->cred->cap_effective.cap[1], 0u);
  KEXPECT_EQ(t->cred->cap_permitted.cap[1], 0u);
  // Permitted capabilities cannot grow again.
  h = {CAPABILITY_VERSION_3, 0};
  user_cap_data more[2] = {{0x20, 0x60, 0}, {0, 0, 0}};
  KEXPECT_EQ(capset_from_data(&h, more), -EPERM);
  h = {CAPABILITY_VERSION_3, 77};
  KEXPECT_EQ(capset_from_data(&h, data), -EPERM);
}

}  // namespace
}  // namespace zelvo
