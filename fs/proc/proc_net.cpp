// /proc/net: the directory of the network namespace, reached through the
// link /proc/net -> self/net and the per-process /proc/<pid>/net, and the
// open and release helpers of the network subsystems' files in it.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/read_write.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

namespace {

// The namespace a /proc/net file belongs to: the data of its directory.
net* get_proc_net(const inode* ino) { return static_cast<net*>(PDE(ino)->parent->data); }

// The network namespace of the directory's process, when it has one with
// a /proc directory.
net* get_proc_task_net(inode* dir) {
  net* ns = nullptr;
  rcu_read_lock();
  task_struct* task = pid_task(proc_pid(dir), PIDTYPE_PID);
  if (task) {
    task_lock(task);
    if (task->nsproxy && task->nsproxy->net_ns && task->nsproxy->net_ns->proc_net) ns = task->nsproxy->net_ns;
    task_unlock(task);
  }
  rcu_read_unlock();
  return ns;
}

dentry* proc_tgid_net_lookup(inode* dir, dentry* d, u32) {
  net* ns = get_proc_task_net(dir);
  if (!ns) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  return proc_lookup_de(ns->proc_net, dir, d);
}

int proc_tgid_net_getattr(vfsmount*, dentry* d, kstat* stat) {
  inode* ino = d->d_inode;
  generic_fillattr(ino, stat);
  net* ns = get_proc_task_net(ino);
  if (ns) stat->nlink = ns->proc_net->nlink;
  return 0;
}

int proc_tgid_net_readdir(file* f, void* dirent, filldir_t filldir) {
  net* ns = get_proc_task_net(file_inode(f));
  if (!ns) return -EINVAL;
  return proc_readdir_de(ns->proc_net, f, dirent, filldir);
}

int proc_net_ns_init(net* ns) {
  constexpr const char* NAME = "net";
  auto* netd = static_cast<proc_dir_entry*>(kzalloc(sizeof(proc_dir_entry) + 4, GFP_KERNEL));
  if (!netd) return -ENOMEM;
  netd->name = reinterpret_cast<char*>(netd + 1);
  memcpy(netd->name, NAME, 4);
  netd->namelen = 3;
  netd->mode = S_IFDIR | 0555;
  netd->data = ns;
  netd->nlink = 2;
  netd->parent = &proc_root;
  atomic_set(&netd->count, 1);
  spin_lock_init(&netd->pde_unload_lock);
  INIT_LIST_HEAD(&netd->pde_openers);
  proc_dir_entry* netd_stat = proc_net_mkdir(ns, "stat", netd);
  if (!netd_stat) {
    kfree(netd);
    return -EEXIST;
  }
  ns->proc_net = netd;
  ns->proc_net_stat = netd_stat;
  return 0;
}

void proc_net_ns_exit(net* ns) {
  remove_proc_entry("stat", ns->proc_net);
  kfree(ns->proc_net);
  ns->proc_net = nullptr;
  ns->proc_net_stat = nullptr;
}

pernet_operations proc_net_ns_ops = {
    .list = {},
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

const file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir = proc_tgid_net_readdir,
};

const inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .getattr = proc_tgid_net_getattr,
};

int seq_open_net(inode* ino, file* f, const seq_operations* ops, int size) {
  net* ns = get_proc_net(ino);
  if (!ns) return -ENXIO;
  auto* p = static_cast<seq_net_private*>(__seq_open_private(f, ops, size));
  if (!p) return -ENOMEM;
  p->net = ns;
  return 0;
}

net* seq_file_net(seq_file* seq) { return static_cast<seq_net_private*>(seq->priv)->net; }

int single_open_net(inode* ino, file* f, int (*show)(seq_file*, void*)) {
  net* ns = get_proc_net(ino);
  if (!ns) return -ENXIO;
  return single_open(f, show, ns);
}

int seq_release_net(inode* ino, file* f) {
  seq_release_private(ino, f);
  return 0;
}

int single_release_net(inode* ino, file* f) { return single_release(ino, f); }

void proc_net_init() {
  // Set up once: a second registration would give the initial namespace a
  // fresh, empty /proc/net and hide the files already made in the first.
  static bool done;
  if (done) return;
  done = true;
  proc_symlink("net", nullptr, "self/net");
  register_pernet_subsys(&proc_net_ns_ops);
}

}  // namespace zelvo
