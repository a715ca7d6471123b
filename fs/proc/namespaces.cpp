// /proc/<pid>/ns: one link per namespace kind. Reading a link names the
// namespace; following it opens a namespace file, whose descriptor can be
// handed to the set-namespace call.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kernel.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/ptrace.h>
#include <zelvo/read_write.h>
#include <zelvo/stat.h>
#include <zelvo/utility.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

namespace {

// ---- The mount namespace's record -----------------------------------------------------

constexpr int CLONE_NEWNS_FLAG = 0x20000;

void* mntns_get(task_struct* task) {
  mnt_namespace* ns = nullptr;
  task_lock(task);
  if (task->nsproxy && task->nsproxy->mnt_ns) {
    ns = task->nsproxy->mnt_ns;
    get_mnt_ns(ns);
  }
  task_unlock(task);
  return ns;
}

void mntns_put(void* ns) { put_mnt_ns(static_cast<mnt_namespace*>(ns)); }
u32 mntns_inum(void* ns) { return static_cast<mnt_namespace*>(ns)->proc_inum; }

}  // namespace

const proc_ns_operations mntns_operations = {
    .name = "mnt",
    .type = CLONE_NEWNS_FLAG,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .inum = mntns_inum,
};

namespace {

const proc_ns_operations* const ns_entries[] = {&mntns_operations};

const proc_ns_operations* ns_ops_of(const inode* ino) {
  return static_cast<const proc_ns_operations*>(PROC_I(ino)->ns_ops);
}

// ---- Namespace files ------------------------------------------------------------------

s64 ns_file_llseek(file*, s64, int) { return -ESPIPE; }

const file_operations ns_file_operations = {.llseek = ns_file_llseek};

const inode_operations ns_inode_operations = {.setattr = proc_setattr};

int ns_delete_dentry(const dentry*) { return 1; }

char* ns_dname(dentry* d, char* buffer, int buflen) {
  inode* ino = d->d_inode;
  char name[64];
  int len = snprintf(name, sizeof(name), "%s:[%u]", ns_ops_of(ino)->name, ino->i_ino);
  if (len + 1 > static_cast<int>(sizeof(name)) || len + 1 > buflen) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
  char* start = buffer + buflen - len - 1;
  memcpy(start, name, static_cast<size_t>(len) + 1);
  return start;
}

const dentry_operations ns_dentry_operations = {
    .d_delete = ns_delete_dentry,
    .d_dname = ns_dname,
};

// The dentry of the namespace file of ns (whose reference it takes over),
// or an error pointer.
dentry* proc_ns_get_dentry(super_block* sb, task_struct* task, const proc_ns_operations* ops) {
  void* ns = ops->get(task);
  if (!ns) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  hashed_name qname = {0, 0, ""};
  dentry* d = d_alloc_pseudo(sb, &qname);
  if (!d) {
    ops->put(ns);
    return static_cast<dentry*>(ERR_PTR(-ENOMEM));
  }
  inode* ino = iget_locked(sb, ops->inum(ns));
  if (!ino) {
    dput(d);
    ops->put(ns);
    return static_cast<dentry*>(ERR_PTR(-ENOMEM));
  }
  if (ino->i_state & I_NEW) {
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
    ino->i_op = &ns_inode_operations;
    ino->i_mode = S_IFREG | 0444;
    ino->i_fop = &ns_file_operations;
    PROC_I(ino)->ns_ops = ops;
    PROC_I(ino)->ns = ns;
    unlock_new_inode(ino);
  } else {
    ops->put(ns);
  }
  d_set_d_op(d, &ns_dentry_operations);
  dentry* alias = d_instantiate_unique(d, ino);
  if (alias) {
    dput(d);
    d = alias;
  }
  return d;
}

// The process of a link, if the caller may trace-inspect it.
task_struct* inspectable_task(inode* ino) {
  task_struct* task = get_proc_task(ino);
  if (task && !ptrace_may_access(task, PTRACE_MODE_READ)) {
    put_task_struct(task);
    return nullptr;
  }
  return task;
}

void* proc_ns_follow_link(dentry* d, nameidata* nd) {
  inode* ino = d->d_inode;
  task_struct* task = inspectable_task(ino);
  if (!task) return ERR_PTR(-EACCES);
  dentry* ns_dentry = proc_ns_get_dentry(ino->i_sb, task, ns_ops_of(ino));
  put_task_struct(task);
  if (IS_ERR(ns_dentry)) return ns_dentry;
  path p = {mntget(nd->path.mnt), ns_dentry};
  nd_jump_link(nd, &p);
  return nullptr;
}

int proc_ns_readlink(dentry* d, u32 buffer, int buflen) {
  inode* ino = d->d_inode;
  task_struct* task = inspectable_task(ino);
  if (!task) return -EACCES;
  const proc_ns_operations* ops = ns_ops_of(ino);
  int len = -ENOENT;
  void* ns = ops->get(task);
  if (ns) {
    char name[50];
    len = snprintf(name, sizeof(name), "%s:[%u]", ops->name, ops->inum(ns));
    if (len > buflen) len = buflen;
    if (copy_to_user(buffer, name, static_cast<u32>(len))) len = -EFAULT;
    ops->put(ns);
  }
  put_task_struct(task);
  return len;
}

const inode_operations proc_ns_link_inode_operations = {
    .follow_link = proc_ns_follow_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

// ---- The ns directory -----------------------------------------------------------------

dentry* proc_ns_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
  const auto* ops = static_cast<const proc_ns_operations*>(ptr);
  inode* ino = proc_pid_make_inode(dir->i_sb, task);
  if (!ino) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  PROC_I(ino)->ns_ops = ops;
  ino->i_mode = S_IFLNK | 0777;
  ino->i_op = &proc_ns_link_inode_operations;
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  if (pid_revalidate(d, 0)) return nullptr;
  return static_cast<dentry*>(ERR_PTR(-ENOENT));
}

int proc_ns_dir_readdir(file* f, void* dirent, filldir_t filldir) {
  dentry* d = f->f_path.dentry;
  inode* ino = d->d_inode;
  task_struct* task = get_proc_task(ino);
  if (!task) return -ENOENT;
  int ret = 0;
  s64 i = f->f_pos;
  if (i == 0) {
    if (filldir(dirent, ".", 1, i, ino->i_ino, S_IFDIR >> 12)) goto out;
    f->f_pos = i = 1;
  }
  if (i == 1) {
    dentry* parent = dget_parent(d);
    int refused = filldir(dirent, "..", 2, i, parent->d_inode->i_ino, S_IFDIR >> 12);
    dput(parent);
    if (refused) goto out;
    f->f_pos = i = 2;
  }
  for (i -= 2; i < static_cast<s64>(static_cast<u32>(array_size(ns_entries))); ++i) {
    const proc_ns_operations* ops = ns_entries[i];
    if (proc_fill_cache(f, dirent, filldir, ops->name, static_cast<int>(strlen(ops->name)), proc_ns_instantiate,
                        task, ops))
      goto out;
    f->f_pos++;
  }
  ret = 1;
out:
  put_task_struct(task);
  return ret;
}

dentry* proc_ns_dir_lookup(inode* dir, dentry* d, u32) {
  task_struct* task = get_proc_task(dir);
  if (!task) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  dentry* res = static_cast<dentry*>(ERR_PTR(-ENOENT));
  for (const proc_ns_operations* ops : ns_entries) {
    if (strlen(ops->name) != d->d_name.len || memcmp(ops->name, d->d_name.name, d->d_name.len)) continue;
    res = proc_ns_instantiate(dir, d, task, ops);
    break;
  }
  put_task_struct(task);
  return res;
}

}  // namespace

const file_operations proc_ns_dir_operations = {
    .read = generic_read_dir,
    .readdir = proc_ns_dir_readdir,
};

const inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

file* proc_ns_fget(u32 fd) {
  file* f = fget(fd);
  if (!f) return static_cast<file*>(ERR_PTR(-EBADF));
  if (f->f_op != &ns_file_operations) {
    fput(f);
    return static_cast<file*>(ERR_PTR(-EINVAL));
  }
  return f;
}

bool proc_ns_inode(inode* ino) { return ino->i_fop == &ns_file_operations; }

}  // namespace zelvo
