// The descriptor directories of a process: /proc/<pid>/fd with one link
// per open descriptor and /proc/<pid>/fdinfo with one small text file per
// open descriptor.
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kernel.h>
#include <zelvo/namei.h>
#include <zelvo/read_write.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal_struct.h>

#include "base.h"

namespace zelvo {

namespace {

constexpr int PROC_NUMBUF = 13;

// Whether descriptor fd of files is open; rcu_read_lock or the file lock
// held.
file* fcheck_files(files_struct* files, u32 fd) {
  fdtable* fdt = files_fdtable(files);
  return fd < fdt->max_fds ? rcu_dereference(fdt->fd[fd]) : nullptr;
}

int tid_fd_revalidate(dentry* d, u32 flags) {
  if (flags & WALK_RCU) return -ECHILD;
  inode* ino = d->d_inode;
  task_struct* task = get_proc_task(ino);
  int fd = PROC_I(ino)->fd;
  if (task) {
    files_struct* files = get_files_struct(task);
    if (files) {
      rcu_read_lock();
      file* f = fcheck_files(files, static_cast<u32>(fd));
      if (f) {
        u32 f_mode = f->f_mode;
        rcu_read_unlock();
        put_files_struct(files);
        bool dumpable = proc_task_dumpable(task);
        ino->i_uid = GLOBAL_ROOT_UID;
        ino->i_gid = GLOBAL_ROOT_GID;
        if (dumpable) {
          rcu_read_lock();
          const cred* c = __task_cred(task);
          ino->i_uid = c->euid;
          ino->i_gid = c->egid;
          rcu_read_unlock();
        }
        if (S_ISLNK(ino->i_mode)) {
          u16 mode = S_IFLNK;
          if (f_mode & FM_READ) mode |= 0500;
          if (f_mode & FM_WRITE) mode |= 0300;
          ino->i_mode = mode;
        }
        put_task_struct(task);
        return 1;
      }
      rcu_read_unlock();
      put_files_struct(files);
    }
    put_task_struct(task);
  }
  // A closed descriptor disappears.
  d_drop(d);
  return 0;
}

const dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

// The instantiated entry, with the descriptor number stored in its inode.
dentry* instantiate_fd_entry(inode* dir, dentry* d, task_struct* task, const void* ptr, u16 mode,
                             const inode_operations* iop, const file_operations* fop, const proc_op* op) {
  u32 fd = static_cast<u32>(reinterpret_cast<uintptr_t>(ptr));
  inode* ino = proc_pid_make_inode(dir->i_sb, task);
  if (!ino) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  PROC_I(ino)->fd = static_cast<int>(fd);
  ino->i_mode = mode;
  if (iop) ino->i_op = iop;
  if (fop) ino->i_fop = fop;
  if (op) PROC_I(ino)->op = const_cast<proc_op*>(op);
  if (S_ISLNK(mode)) ino->i_size = 64;
  d_set_d_op(d, &tid_fd_dentry_operations);
  d_add(d, ino);
  if (tid_fd_revalidate(d, 0)) return nullptr;
  return static_cast<dentry*>(ERR_PTR(-ENOENT));
}

int proc_fd_link(dentry* d, path* result) {
  task_struct* task = get_proc_task(d->d_inode);
  if (!task) return -ENOENT;
  files_struct* files = get_files_struct(task);
  put_task_struct(task);
  if (!files) return -ENOENT;
  int ret = -ENOENT;
  spin_lock(&files->file_lock);
  file* f = fcheck_files(files, static_cast<u32>(PROC_I(d->d_inode)->fd));
  if (f) {
    *result = f->f_path;
    path_get(result);
    ret = 0;
  }
  spin_unlock(&files->file_lock);
  put_files_struct(files);
  return ret;
}

const proc_op proc_fd_link_op = {.proc_get_link = proc_fd_link};

dentry* proc_fd_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
  return instantiate_fd_entry(dir, d, task, ptr, S_IFLNK, &proc_pid_link_inode_operations, nullptr,
                              &proc_fd_link_op);
}

extern const file_operations proc_fdinfo_file_operations;

dentry* proc_fdinfo_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
  return instantiate_fd_entry(dir, d, task, ptr, S_IFREG | 0400, nullptr, &proc_fdinfo_file_operations, nullptr);
}

dentry* proc_lookupfd_common(inode* dir, dentry* d, instantiate_t instantiate) {
  task_struct* task = get_proc_task(dir);
  if (!task) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  u32 fd = name_to_int(d);
  dentry* res = static_cast<dentry*>(ERR_PTR(-ENOENT));
  if (fd != ~0u) res = instantiate(dir, d, task, reinterpret_cast<const void*>(static_cast<uintptr_t>(fd)));
  put_task_struct(task);
  return res;
}

int proc_readfd_common(file* f, void* dirent, filldir_t filldir, instantiate_t instantiate) {
  dentry* d = f->f_path.dentry;
  inode* ino = d->d_inode;
  task_struct* p = get_proc_task(ino);
  if (!p) return -ENOENT;
  s64 pos = f->f_pos;
  if (pos == 0) {
    if (filldir(dirent, ".", 1, 0, ino->i_ino, S_IFDIR >> 12)) goto out;
    f->f_pos = pos = 1;
  }
  if (pos == 1) {
    dentry* parent = dget_parent(d);
    int refused = filldir(dirent, "..", 2, 1, parent->d_inode->i_ino, S_IFDIR >> 12);
    dput(parent);
    if (refused) goto out;
    f->f_pos = pos = 2;
  }
  {
    files_struct* files = get_files_struct(p);
    if (!files) goto out;
    rcu_read_lock();
    for (u32 fd = static_cast<u32>(pos - 2); fd < files_fdtable(files)->max_fds; fd++, f->f_pos++) {
      if (!fcheck_files(files, fd)) continue;
      rcu_read_unlock();
      char name[PROC_NUMBUF];
      int len = snprintf(name, sizeof(name), "%u", fd);
      if (proc_fill_cache(f, dirent, filldir, name, len, instantiate, p,
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(fd)))) {
        rcu_read_lock();
        break;
      }
      rcu_read_lock();
    }
    rcu_read_unlock();
    put_files_struct(files);
  }
out:
  put_task_struct(p);
  return 0;
}

int proc_readfd(file* f, void* dirent, filldir_t filldir) {
  return proc_readfd_common(f, dirent, filldir, proc_fd_instantiate);
}

dentry* proc_lookupfd(inode* dir, dentry* d, u32) { return proc_lookupfd_common(dir, d, proc_fd_instantiate); }

int proc_readfdinfo(file* f, void* dirent, filldir_t filldir) {
  return proc_readfd_common(f, dirent, filldir, proc_fdinfo_instantiate);
}

dentry* proc_lookupfdinfo(inode* dir, dentry* d, u32) {
  return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}

// A process may always look at its own descriptors.
int proc_fd_permission(inode* ino, int mask) {
  int rv = generic_permission(ino, mask);
  if (rv == 0) return 0;
  if (proc_pid(ino) == task_pid(get_current())) return 0;
  return rv;
}

// ---- fdinfo ---------------------------------------------------------------------------

int seq_show(seq_file* m, void*) {
  auto* ino = static_cast<inode*>(m->priv);
  task_struct* task = get_proc_task(ino);
  if (!task) return -ENOENT;
  files_struct* files = get_files_struct(task);
  put_task_struct(task);
  if (!files) return -ENOENT;
  u32 fd = static_cast<u32>(PROC_I(ino)->fd);
  u32 f_flags = 0;
  spin_lock(&files->file_lock);
  file* f = fcheck_files(files, fd);
  if (f) {
    fdtable* fdt = files_fdtable(files);
    f_flags = f->f_flags;
    if ((fdt->close_on_exec[fd / 32] >> (fd % 32)) & 1) f_flags |= O_CLOEXEC;
    get_file(f);
  }
  spin_unlock(&files->file_lock);
  put_files_struct(files);
  if (!f) return -ENOENT;
  seq_printf(m, "pos:\t%lli\nflags:\t0%o\n", static_cast<long long>(f->f_pos), f_flags);
  int ret = 0;
  if (f->f_op && f->f_op->show_fdinfo) ret = f->f_op->show_fdinfo(m, f);
  fput(f);
  return ret;
}

int seq_fdinfo_open(inode* ino, file* f) { return single_open(f, seq_show, ino); }

const file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

}  // namespace

const file_operations proc_fd_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_readfd,
};

const inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

const file_operations proc_fdinfo_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_readfdinfo,
};

const inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};

}  // namespace zelvo
