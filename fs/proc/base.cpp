// The machinery of the per-process directories: inodes bound to a pid,
// their revalidation and ownership, the access rules of the hide levels,
// table lookups and listings that prime the dentry cache, the per-process
// links and the two generic ways of serving a file's text.
#include <asm/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/read_write.h>
#include <zelvo/ptrace.h>
#include <zelvo/seq_file.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

namespace {

constexpr u32 MMF_DUMPABLE_MASK = 3;
constexpr u32 SUID_DUMP_USER = 1;
// Info files hand out at most this much of their page per read.
constexpr size_t PROC_BLOCK_SIZE = 3072;
constexpr size_t PROC_PAGE_SIZE = 4096;

// Owner and group of an inode: the task's effective ids when shown (a
// process directory, or a dumpable task), root otherwise.
void set_inode_owner(inode* ino, task_struct* task, bool show) {
  ino->i_uid = GLOBAL_ROOT_UID;
  ino->i_gid = GLOBAL_ROOT_GID;
  if (!show) return;
  rcu_read_lock();
  const cred* c = __task_cred(task);
  ino->i_uid = c->euid;
  ino->i_gid = c->egid;
  rcu_read_unlock();
}

bool is_pid_dir(const inode* ino) { return ino->i_mode == (S_IFDIR | 0555); }

u32 parent_ino(dentry* d) {
  dentry* parent = dget_parent(d);
  u32 ino = parent->d_inode->i_ino;
  dput(parent);
  return ino;
}

}  // namespace

bool proc_task_dumpable(task_struct* task) {
  task_lock(task);
  mm_struct* mm = task->mm;
  bool dumpable = mm && (mm->mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_USER;
  task_unlock(task);
  return dumpable;
}

bool has_pid_permissions(pid_ns* ns, task_struct* task, int hide_pid_min) {
  if (ns->hide_pid < hide_pid_min) return true;
  if (in_group_p(make_kgid(nullptr, ns->pid_gid))) return true;
  return ptrace_may_access(task, PTRACE_MODE_READ);
}

inode* proc_pid_make_inode(super_block* sb, task_struct* task) {
  inode* ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
  ino->i_op = &proc_def_inode_operations;
  PROC_I(ino)->pid = get_task_pid(task, PIDTYPE_PID);
  if (!PROC_I(ino)->pid) {
    iput(ino);
    return nullptr;
  }
  set_inode_owner(ino, task, proc_task_dumpable(task));
  return ino;
}

int pid_revalidate(dentry* d, u32 flags) {
  if (flags & WALK_RCU) return -ECHILD;
  inode* ino = d->d_inode;
  task_struct* task = ino ? get_proc_task(ino) : nullptr;
  if (!task) {
    d_drop(d);
    return 0;
  }
  set_inode_owner(ino, task, is_pid_dir(ino) || proc_task_dumpable(task));
  ino->i_mode &= static_cast<u16>(~(S_ISUID | S_ISGID));
  put_task_struct(task);
  return 1;
}

int pid_delete_dentry(const dentry* d) {
  // A dentry of a process that is gone is not worth keeping.
  return d->d_inode && !pid_task(proc_pid(d->d_inode), PIDTYPE_PID);
}

int pid_getattr(vfsmount*, dentry* d, kstat* stat) {
  inode* ino = d->d_inode;
  generic_fillattr(ino, stat);
  stat->uid = 0;
  stat->gid = 0;
  task_struct* task = get_proc_task(ino);
  if (!task) return 0;
  int err = 0;
  if (!has_pid_permissions(proc_ns_of(ino), task, 2)) {
    err = -ENOENT;
  } else if (is_pid_dir(ino) || proc_task_dumpable(task)) {
    rcu_read_lock();
    const cred* c = __task_cred(task);
    stat->uid = from_kuid_munged(nullptr, c->euid);
    stat->gid = from_kgid_munged(nullptr, c->egid);
    rcu_read_unlock();
  }
  put_task_struct(task);
  return err;
}

int proc_setattr(dentry* d, iattr* attr) {
  if (attr->ia_valid & ATTR_MODE) return -EPERM;
  inode* ino = d->d_inode;
  int err = inode_change_ok(ino, attr);
  if (err) return err;
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  return 0;
}

bool proc_fd_access_allowed(inode* ino) {
  task_struct* task = get_proc_task(ino);
  if (!task) return false;
  bool allowed = ptrace_may_access(task, PTRACE_MODE_READ);
  put_task_struct(task);
  return allowed;
}

u32 name_to_int(const dentry* d) {
  const char* name = d->d_name.name;
  u32 len = d->d_name.len;
  if (len == 0 || (len > 1 && name[0] == '0')) return ~0u;
  u32 n = 0;
  for (u32 i = 0; i < len; ++i) {
    u32 c = static_cast<u32>(name[i] - '0');
    if (c > 9) return ~0u;
    // The next digit could carry the value to or past the largest one.
    if (n >= (~0u - 9) / 10) return ~0u;
    n = n * 10 + c;
  }
  return n;
}

int proc_fill_cache(file* f, void* dirent, filldir_t filldir, const char* name, int len, instantiate_t instantiate,
                    task_struct* task, const void* ptr) {
  dentry* dir = f->f_path.dentry;
  hashed_name qname = make_name(name, static_cast<u32>(len));
  u32 ino = 0;
  u32 type = 0;
  dentry* child = d_lookup(dir, &qname);
  if (!child) {
    dentry* fresh = d_alloc(dir, &qname);
    if (fresh) {
      dentry* res = instantiate(dir->d_inode, fresh, task, ptr);
      if (IS_ERR(res)) {
        dput(fresh);
      } else if (res) {
        dput(fresh);
        child = res;
      } else {
        child = fresh;
      }
    }
  }
  if (child) {
    if (child->d_inode) {
      ino = child->d_inode->i_ino;
      type = child->d_inode->i_mode >> 12;
    }
    dput(child);
  }
  if (!ino) ino = find_inode_number(dir, &qname);
  if (!ino) ino = 1;
  return filldir(dirent, name, len, f->f_pos, ino, type);
}

// ---- Tables of entries ----------------------------------------------------------------

namespace {

dentry* proc_pident_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
  const auto* p = static_cast<const pident_entry*>(ptr);
  inode* ino = proc_pid_make_inode(dir->i_sb, task);
  if (!ino) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  PROC_I(ino)->op = const_cast<proc_op*>(&p->op);
  ino->i_mode = p->mode;
  if (S_ISDIR(ino->i_mode)) set_nlink(ino, 2);
  if (p->iop) ino->i_op = p->iop;
  if (p->fop) ino->i_fop = p->fop;
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  if (pid_revalidate(d, 0)) return nullptr;
  return static_cast<dentry*>(ERR_PTR(-ENOENT));
}

}  // namespace

dentry* proc_pident_lookup(inode* dir, dentry* d, const pident_entry* ents, u32 nents) {
  task_struct* task = get_proc_task(dir);
  if (!task) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  dentry* res = static_cast<dentry*>(ERR_PTR(-ENOENT));
  for (u32 i = 0; i < nents; ++i) {
    const pident_entry* p = &ents[i];
    if (static_cast<u32>(p->len) != d->d_name.len || memcmp(d->d_name.name, p->name, d->d_name.len)) continue;
    res = proc_pident_instantiate(dir, d, task, p);
    break;
  }
  put_task_struct(task);
  return res;
}

int proc_pident_readdir(file* f, void* dirent, filldir_t filldir, const pident_entry* ents, u32 nents) {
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
    if (filldir(dirent, "..", 2, i, parent_ino(d), S_IFDIR >> 12)) goto out;
    f->f_pos = i = 2;
  }
  for (i -= 2; i < static_cast<s64>(nents); ++i) {
    const pident_entry* p = &ents[i];
    if (proc_fill_cache(f, dirent, filldir, p->name, p->len, proc_pident_instantiate, task, p)) goto out;
    f->f_pos++;
  }
  ret = 1;
out:
  put_task_struct(task);
  return ret;
}

// ---- Links ----------------------------------------------------------------------------

namespace {

// Writes the path's text (at most buflen bytes, no NUL) to the user
// buffer: the length copied or an error.
int do_proc_readlink(path* p, u32 buffer, int buflen) {
  auto* tmp = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!tmp) return -ENOMEM;
  char* text = d_path(p, tmp, static_cast<int>(PROC_PAGE_SIZE));
  int len = static_cast<int>(PTR_ERR(text));
  if (!IS_ERR(text)) {
    len = static_cast<int>(tmp + PROC_PAGE_SIZE - 1 - text);
    if (len > buflen) len = buflen;
    if (copy_to_user(buffer, text, static_cast<u32>(len))) len = -EFAULT;
  }
  free_page(reinterpret_cast<unsigned long>(tmp));
  return len;
}

void* proc_pid_follow_link(dentry* d, nameidata* nd) {
  inode* ino = d->d_inode;
  if (!proc_fd_access_allowed(ino)) return ERR_PTR(-EACCES);
  path target;
  int err = proc_inode_op(ino)->proc_get_link(d, &target);
  if (err) return ERR_PTR(err);
  nd_jump_link(nd, &target);
  return nullptr;
}

int proc_pid_readlink(dentry* d, u32 buffer, int buflen) {
  inode* ino = d->d_inode;
  if (!proc_fd_access_allowed(ino)) return -EACCES;
  path target;
  int err = proc_inode_op(ino)->proc_get_link(d, &target);
  if (err) return err;
  err = do_proc_readlink(&target, buffer, buflen);
  path_put(&target);
  return err;
}

}  // namespace

const inode_operations proc_pid_link_inode_operations = {
    .follow_link = proc_pid_follow_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

// ---- Serving the text of a file -------------------------------------------------------

namespace {

int proc_single_show(seq_file* m, void*) {
  auto* ino = static_cast<inode*>(m->priv);
  task_struct* task = get_proc_task(ino);
  if (!task) return -ESRCH;
  int ret = proc_inode_op(ino)->proc_show(m, proc_ns_of(ino), proc_pid(ino), task);
  put_task_struct(task);
  return ret;
}

int proc_single_open(inode* ino, file* f) { return single_open(f, proc_single_show, ino); }

ssize_t proc_info_read(file* f, u32 buf, size_t count, s64* ppos) {
  inode* ino = file_inode(f);
  task_struct* task = get_proc_task(ino);
  if (!task) return -ESRCH;
  ssize_t length = -ENOMEM;
  auto* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (page) {
    length = proc_inode_op(ino)->proc_read(task, page);
    if (length >= 0)
      length = simple_read_from_buffer(buf, count < PROC_BLOCK_SIZE ? count : PROC_BLOCK_SIZE, ppos, page,
                                       static_cast<size_t>(length));
    free_page(reinterpret_cast<unsigned long>(page));
  }
  put_task_struct(task);
  return length;
}

}  // namespace

s64 mem_lseek(file* f, s64 offset, int origin) {
  switch (origin) {
    case 0:
      f->f_pos = offset;
      break;
    case 1:
      f->f_pos += offset;
      break;
    default:
      return -EINVAL;
  }
  return f->f_pos;
}

const inode_operations proc_def_inode_operations = {.setattr = proc_setattr};

const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

const file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

const file_operations proc_info_file_operations = {
    .llseek = generic_file_llseek,
    .read = proc_info_read,
};

}  // namespace zelvo
