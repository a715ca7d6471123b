// Namespace sets. Only mount namespaces can be created; the uts, IPC, pid
// and network namespaces exist once each and every set names those.
#include <zelvo/nsproxy.h>

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/net_namespace.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

// The uts and IPC namespaces are filled in by their owners when those are
// built; the mount namespace when the root mount tree is set up.
nsproxy init_nsproxy = {
    .count = {1},
    .uts_ns = nullptr,
    .ipc_ns = nullptr,
    .mnt_ns = nullptr,
    .pid_ns = &init_pid_ns,
    .net_ns = &init_net,
};

kmem_cache* nsproxy_cachep;

namespace {

nsproxy* create_nsproxy() {
  auto* ns = static_cast<nsproxy*>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
  if (ns) atomic_set(&ns->count, 1);
  return ns;
}

// A new set for the task by the flags: a new mount namespace with
// CLONE_NEWNS, the task's own namespaces otherwise. Every other kind of
// namespace exists once, so asking for a new one is invalid.
nsproxy* create_new_namespaces(unsigned long flags, task_struct* task, user_namespace* user_ns, fs_struct* new_fs) {
  nsproxy* ns = create_nsproxy();
  if (!ns) return static_cast<nsproxy*>(ERR_PTR(-ENOMEM));
  ns->mnt_ns = copy_mnt_ns(flags, task->nsproxy->mnt_ns, user_ns, new_fs);
  if (IS_ERR(ns->mnt_ns)) {
    long err = PTR_ERR(ns->mnt_ns);
    kmem_cache_free(nsproxy_cachep, ns);
    return static_cast<nsproxy*>(ERR_PTR(err));
  }
  if (flags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET)) {
    put_mnt_ns(ns->mnt_ns);
    kmem_cache_free(nsproxy_cachep, ns);
    return static_cast<nsproxy*>(ERR_PTR(-EINVAL));
  }
  ns->uts_ns = task->nsproxy->uts_ns;
  ns->ipc_ns = task->nsproxy->ipc_ns;
  ns->pid_ns = task->nsproxy->pid_ns;
  ns->net_ns = task->nsproxy->net_ns;
  return ns;
}

}  // namespace

void free_nsproxy(nsproxy* ns) {
  if (ns->mnt_ns) put_mnt_ns(ns->mnt_ns);
  kmem_cache_free(nsproxy_cachep, ns);
}

int copy_namespaces(unsigned long flags, task_struct* task) {
  nsproxy* old = task->nsproxy;
  if (!old) return 0;
  get_nsproxy(old);
  if (!(flags & CLONE_NAMESPACES)) return 0;

  int err = 0;
  user_namespace* user_ns = task->cred ? task->cred->user_ns : &init_user_ns;
  if (!ns_capable(user_ns, CAP_SYS_ADMIN)) {
    err = -EPERM;
  } else if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM)) {
    // System V semaphore undo lists cannot span IPC namespaces.
    err = -EINVAL;
  } else {
    // The task's file-system context joins the task record with the VFS.
    nsproxy* nw = create_new_namespaces(flags, task, user_ns, nullptr);
    if (IS_ERR(nw)) err = static_cast<int>(PTR_ERR(nw));
    else task->nsproxy = nw;
  }
  put_nsproxy(old);
  return err;
}

int unshare_nsproxy_namespaces(unsigned long flags, nsproxy** new_nsp, cred* new_cred, fs_struct* new_fs) {
  if (!(flags & CLONE_NAMESPACES)) return 0;
  user_namespace* user_ns = new_cred ? new_cred->user_ns : &init_user_ns;
  if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
  *new_nsp = create_new_namespaces(flags, get_current(), user_ns, new_fs);
  return IS_ERR(*new_nsp) ? static_cast<int>(PTR_ERR(*new_nsp)) : 0;
}

void switch_task_namespaces(task_struct* task, nsproxy* nw) {
  nsproxy* old = task->nsproxy;
  rcu_assign_pointer(task->nsproxy, nw);
  smp_mb();
  if (old && atomic_dec_return(&old->count) == 0) {
    // Readers that found the old set under RCU are done with it after a
    // grace period.
    synchronize_sched();
    free_nsproxy(old);
  }
}

void exit_task_namespaces(task_struct* task) { switch_task_namespaces(task, nullptr); }

s32 sys_setns(s32 fd, s32 nstype) {
  file* f = proc_ns_fget(static_cast<u32>(fd));
  if (IS_ERR(f)) return static_cast<s32>(PTR_ERR(f));
  proc_inode* ei = PROC_I(file_inode(f));
  auto* ops = static_cast<const proc_ns_operations*>(ei->ns_ops);
  s32 err = 0;
  if (nstype && ops->type != nstype) err = -EINVAL;
  task_struct* cur = get_current();
  nsproxy* nw = nullptr;
  if (!err) {
    // A copy of the current set, whose one namespace of this kind the
    // install replaces.
    nw = create_new_namespaces(0, cur, current_user_ns(), cur->fs);
    if (IS_ERR(nw)) err = static_cast<s32>(PTR_ERR(nw));
  }
  if (!err) {
    err = ops->install ? ops->install(nw, ei->ns) : -EINVAL;
    if (err) free_nsproxy(nw);
    else switch_task_namespaces(cur, nw);
  }
  fput(f);
  return err;
}

// Made during early start-up (the device-node thread unshares its mount
// namespace before the initcalls); the initcall finds it there.
int nsproxy_cache_init() {
  if (nsproxy_cachep) return 0;
  nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, SLAB_PANIC, nullptr);
  return 0;
}

device_initcall(nsproxy_cache_init);

}  // namespace zelvo
