// Credentials: copying, installing, overriding and releasing them.
#include <zelvo/binfmts.h>
#include <zelvo/cred.h>

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/key.h>
#include <zelvo/nsproxy.h>
#include <zelvo/panic.h>
#include <zelvo/slab.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

kmem_cache* cred_jar;

cred init_cred = {
    .usage = {4},
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .request_dest = 0,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .auth_key = nullptr,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .rcu = {nullptr, nullptr},
};

namespace {

void put_cred_rcu(rcu_head* rcu) {
  cred* c = container_of(rcu, cred, rcu);
  if (atomic_read(&c->usage) != 0)
    panic("CRED: put_cred_rcu() sees %p with usage %d\n", static_cast<void*>(c), atomic_read(&c->usage));
  key_put(c->session_keyring);
  key_put(c->process_keyring);
  key_put(c->thread_keyring);
  key_put(c->auth_key);
  if (c->group_info) put_group_info(c->group_info);
  free_uid(c->user);
  kmem_cache_free(cred_jar, c);
}

// Takes the references a copied record holds on what it points to.
void get_cred_parts(cred* c) {
  get_group_info(c->group_info);
  get_uid(c->user);
  key_get(c->session_keyring);
  key_get(c->process_keyring);
  key_get(c->thread_keyring);
  key_get(c->auth_key);
}

bool inc_not_zero(atomic_t* v) {
  int c = atomic_read(v);
  while (c != 0) {
    int found = atomic_cmpxchg(v, c, c + 1);
    if (found == c) return true;
    c = found;
  }
  return false;
}

// Whether subset's permitted capabilities are within set's: bitwise in one
// namespace; across namespaces only when set's owns one of subset's.
bool cred_cap_issubset(const cred* set, const cred* subset) {
  if (set->user_ns == subset->user_ns) return cap_issubset(subset->cap_permitted, set->cap_permitted);
  for (user_namespace* ns = subset->user_ns; ns->parent; ns = ns->parent)
    if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid)) return true;
  return false;
}

}  // namespace

void __put_cred(cred* c) {
  BUG_ON(atomic_read(&c->usage) != 0);
  task_struct* task = get_current();
  BUG_ON(c == task->cred);
  BUG_ON(c == task->real_cred);
  call_rcu(&c->rcu, put_cred_rcu);
}

void exit_creds(task_struct* task) {
  const cred* c = task->real_cred;
  task->real_cred = nullptr;
  put_cred(c);
  c = task->cred;
  task->cred = nullptr;
  put_cred(c);
}

const cred* get_task_cred(task_struct* task) {
  const cred* c;
  rcu_read_lock();
  do {
    c = rcu_dereference(task->real_cred);
    BUG_ON(!c);
  } while (!inc_not_zero(&const_cast<cred*>(c)->usage));
  rcu_read_unlock();
  return c;
}

cred* cred_alloc_blank() {
  auto* c = static_cast<cred*>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
  if (c) atomic_set(&c->usage, 1);
  return c;
}

cred* prepare_creds() {
  auto* nw = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
  if (!nw) return nullptr;
  *nw = *current_cred();
  atomic_set(&nw->usage, 1);
  get_cred_parts(nw);
  return nw;
}

cred* prepare_exec_creds() {
  cred* nw = prepare_creds();
  if (!nw) return nullptr;
  // The new program starts without the old one's thread and process keys.
  key_put(nw->thread_keyring);
  nw->thread_keyring = nullptr;
  key_put(nw->process_keyring);
  nw->process_keyring = nullptr;
  return nw;
}

cred* prepare_kernel_cred(task_struct* daemon) {
  auto* nw = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
  if (!nw) return nullptr;
  const cred* old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
  *nw = *old;
  atomic_set(&nw->usage, 1);
  get_group_info(nw->group_info);
  get_uid(nw->user);
  nw->session_keyring = nullptr;
  nw->process_keyring = nullptr;
  nw->thread_keyring = nullptr;
  nw->auth_key = nullptr;
  nw->request_dest = KEY_REQKEY_DEFL_THREAD_KEYRING;
  put_cred(old);
  return nw;
}

int copy_creds(task_struct* task, unsigned long clone_flags) {
  // Threads share their creator's record unless it has a thread keyring.
  if ((clone_flags & CLONE_THREAD) && !task->cred->thread_keyring) {
    task->real_cred = get_cred(task->cred);
    get_cred(task->cred);
    atomic_inc(&task->cred->user->processes);
    return 0;
  }
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  if (clone_flags & CLONE_NEWUSER) {
    abort_creds(nw);
    return -EINVAL;
  }
  if (nw->thread_keyring) {
    key_put(nw->thread_keyring);
    nw->thread_keyring = nullptr;
    if (clone_flags & CLONE_THREAD) {
      int err = install_thread_keyring_to_cred(nw);
      if (err < 0) {
        abort_creds(nw);
        return err;
      }
    }
  }
  if (!(clone_flags & CLONE_THREAD)) {
    key_put(nw->process_keyring);
    nw->process_keyring = nullptr;
  }
  atomic_inc(&nw->user->processes);
  task->cred = task->real_cred = get_cred(nw);
  return 0;
}

int commit_creds(cred* nw) {
  task_struct* task = get_current();
  const cred* old = task->real_cred;
  BUG_ON(task->cred != old);
  BUG_ON(atomic_read(&nw->usage) < 1);
  get_cred(nw);  // one reference for each of the two pointers

  if (!uid_eq(old->euid, nw->euid) || !gid_eq(old->egid, nw->egid) || !uid_eq(old->fsuid, nw->fsuid) ||
      !gid_eq(old->fsgid, nw->fsgid) || !cred_cap_issubset(old, nw)) {
    // A change of identity or a loss of capabilities makes the address
    // space's dumpable mode follow suid_dumpable (a set-user-ID program
    // must not be dumped or traced by its caller) and clears the task's
    // parent-death signal.
    if (task->mm) set_dumpable(task->mm, suid_dumpable);
    task->pdeath_signal = 0;
    smp_mb();
  }

  if (!uid_eq(old->fsuid, nw->fsuid)) key_fsuid_changed(task);
  if (!gid_eq(old->fsgid, nw->fsgid)) key_fsgid_changed(task);

  if (nw->user != old->user) atomic_inc(&nw->user->processes);
  rcu_assign_pointer(task->real_cred, static_cast<const cred*>(nw));
  rcu_assign_pointer(task->cred, static_cast<const cred*>(nw));
  if (nw->user != old->user) atomic_add_return(-1, &old->user->processes);

  put_cred(old);
  put_cred(old);
  return 0;
}

void abort_creds(cred* nw) {
  BUG_ON(atomic_read(&nw->usage) < 1);
  put_cred(nw);
}

const cred* override_creds(const cred* nw) {
  task_struct* task = get_current();
  const cred* old = task->cred;
  rcu_assign_pointer(task->cred, get_cred(nw));
  return old;
}

void revert_creds(const cred* old) {
  task_struct* task = get_current();
  const cred* override = task->cred;
  rcu_assign_pointer(task->cred, old);
  put_cred(override);
}

// No security module is present: there is no context to look up.
int set_security_override(cred*, u32) { return 0; }
int set_security_override_from_ctx(cred*, const char*) { return -EOPNOTSUPP; }

int set_create_files_as(cred* nw, inode* inode) {
  nw->fsuid = inode->i_uid;
  nw->fsgid = inode->i_gid;
  return 0;
}

void cred_init() {
  cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // namespace zelvo
