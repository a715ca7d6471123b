// The directories of processes and threads: the two tables of entries,
// the process directories in the /proc root, the thread directories under
// "task", and the flush of cached directories when a task is released.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/read_write.h>
#include <zelvo/signal_struct.h>
#include <zelvo/stat.h>
#include <zelvo/utility.h>

#include "base.h"

namespace zelvo {

namespace {

constexpr s64 FIRST_PROCESS_ENTRY = 256;
constexpr s64 PID_MAX_LIMIT = 32768;
constexpr int PROC_NUMBUF = 13;

constexpr pident_entry DIR(const char* name, u16 mode, const inode_operations* iop, const file_operations* fop) {
  return {name, static_cast<int>(__builtin_strlen(name)), static_cast<u16>(S_IFDIR | mode), iop, fop, {}};
}
constexpr pident_entry REG(const char* name, u16 mode, const file_operations* fop) {
  return {name, static_cast<int>(__builtin_strlen(name)), static_cast<u16>(S_IFREG | mode), nullptr, fop, {}};
}
constexpr pident_entry INF(const char* name, u16 mode, int (*read)(task_struct*, char*)) {
  return {name,    static_cast<int>(__builtin_strlen(name)), static_cast<u16>(S_IFREG | mode),
          nullptr, &proc_info_file_operations,               {.proc_read = read}};
}
constexpr pident_entry ONE(const char* name, u16 mode, int (*show)(seq_file*, pid_ns*, pid*, task_struct*)) {
  return {name,    static_cast<int>(__builtin_strlen(name)), static_cast<u16>(S_IFREG | mode),
          nullptr, &proc_single_file_operations,             {.proc_show = show}};
}
constexpr pident_entry LNK(const char* name, int (*get_link)(dentry*, path*)) {
  return {name,
          static_cast<int>(__builtin_strlen(name)),
          static_cast<u16>(S_IFLNK | 0777),
          &proc_pid_link_inode_operations,
          nullptr,
          {.proc_get_link = get_link}};
}

extern const file_operations proc_task_operations;
extern const inode_operations proc_task_inode_operations;

const pident_entry tgid_base_stuff[] = {
    DIR("task", 0555, &proc_task_inode_operations, &proc_task_operations),
    DIR("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR("fdinfo", 0500, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    DIR("net", 0555, &proc_net_inode_operations, &proc_net_operations),
    REG("environ", 0400, &proc_environ_operations),
    INF("auxv", 0400, proc_pid_auxv),
    ONE("status", 0444, proc_pid_status),
    ONE("personality", 0444, proc_pid_personality),
    INF("limits", 0444, proc_pid_limits),
    REG("comm", 0644, &proc_pid_set_comm_operations),
    INF("cmdline", 0444, proc_pid_cmdline),
    ONE("stat", 0444, proc_tgid_stat),
    ONE("statm", 0444, proc_pid_statm),
    REG("maps", 0444, &proc_pid_maps_operations),
    REG("mem", 0600, &proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", 0444, &proc_mounts_operations),
    REG("mountinfo", 0444, &proc_mountinfo_operations),
    REG("mountstats", 0400, &proc_mountstats_operations),
    REG("clear_refs", 0200, &proc_clear_refs_operations),
    REG("smaps", 0444, &proc_pid_smaps_operations),
    REG("pagemap", 0444, &proc_pagemap_operations),
    INF("wchan", 0444, proc_pid_wchan),
    INF("oom_score", 0444, proc_oom_score),
    REG("oom_adj", 0644, &proc_oom_adj_operations),
    REG("oom_score_adj", 0644, &proc_oom_score_adj_operations),
    REG("coredump_filter", 0644, &proc_coredump_filter_operations),
};

const pident_entry tid_base_stuff[] = {
    DIR("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR("fdinfo", 0500, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    REG("environ", 0400, &proc_environ_operations),
    INF("auxv", 0400, proc_pid_auxv),
    ONE("status", 0444, proc_pid_status),
    ONE("personality", 0444, proc_pid_personality),
    INF("limits", 0444, proc_pid_limits),
    REG("comm", 0644, &proc_pid_set_comm_operations),
    INF("cmdline", 0444, proc_pid_cmdline),
    ONE("stat", 0444, proc_tid_stat),
    ONE("statm", 0444, proc_pid_statm),
    REG("maps", 0444, &proc_tid_maps_operations),
    REG("mem", 0600, &proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", 0444, &proc_mounts_operations),
    REG("mountinfo", 0444, &proc_mountinfo_operations),
    REG("clear_refs", 0200, &proc_clear_refs_operations),
    REG("smaps", 0444, &proc_tid_smaps_operations),
    REG("pagemap", 0444, &proc_pagemap_operations),
    INF("wchan", 0444, proc_pid_wchan),
    INF("oom_score", 0444, proc_oom_score),
    REG("oom_adj", 0644, &proc_oom_adj_operations),
    REG("oom_score_adj", 0644, &proc_oom_score_adj_operations),
};

template <size_t N>
constexpr u32 count_dirs(const pident_entry (&ents)[N]) {
  u32 n = 0;
  for (const pident_entry& e : ents) n += S_ISDIR(e.mode);
  return n;
}

// Access to the directory of a process: refused (ESRCH) once it is gone,
// and hidden by the instance's hide level from callers who may not
// inspect it.
int proc_pid_permission(inode* ino, int mask) {
  pid_ns* ns = proc_ns_of(ino);
  task_struct* task = get_proc_task(ino);
  if (!task) return -ESRCH;
  bool allowed = has_pid_permissions(ns, task, 1);
  put_task_struct(task);
  if (!allowed) return ns->hide_pid == 2 ? -ENOENT : -EPERM;
  return generic_permission(ino, mask);
}

// A process or thread directory: its own inode with the table's
// operations, bound and checked like every entry.
dentry* instantiate_dir(inode* dir, dentry* d, task_struct* task, const inode_operations* iop,
                        const file_operations* fop, u32 nlink) {
  inode* ino = proc_pid_make_inode(dir->i_sb, task);
  if (!ino) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  ino->i_mode = S_IFDIR | 0555;
  ino->i_op = iop;
  ino->i_fop = fop;
  ino->i_flags |= S_IMMUTABLE;
  set_nlink(ino, nlink);
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  if (pid_revalidate(d, 0)) return nullptr;
  return static_cast<dentry*>(ERR_PTR(-ENOENT));
}

// ---- /proc/<tgid> ---------------------------------------------------------------------

int proc_tgid_base_readdir(file* f, void* dirent, filldir_t filldir) {
  return proc_pident_readdir(f, dirent, filldir, tgid_base_stuff, static_cast<u32>(array_size(tgid_base_stuff)));
}

dentry* proc_tgid_base_lookup(inode* dir, dentry* d, u32) {
  return proc_pident_lookup(dir, d, tgid_base_stuff, static_cast<u32>(array_size(tgid_base_stuff)));
}

const file_operations proc_tgid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_tgid_base_readdir,
};

const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

dentry* proc_pid_instantiate(inode* dir, dentry* d, task_struct* task, const void*) {
  return instantiate_dir(dir, d, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations,
                         2 + count_dirs(tgid_base_stuff));
}

// ---- /proc/<tgid>/task/<tid> ----------------------------------------------------------

int proc_tid_base_readdir(file* f, void* dirent, filldir_t filldir) {
  return proc_pident_readdir(f, dirent, filldir, tid_base_stuff, static_cast<u32>(array_size(tid_base_stuff)));
}

dentry* proc_tid_base_lookup(inode* dir, dentry* d, u32) {
  return proc_pident_lookup(dir, d, tid_base_stuff, static_cast<u32>(array_size(tid_base_stuff)));
}

const file_operations proc_tid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_tid_base_readdir,
};

const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

dentry* proc_task_instantiate(inode* dir, dentry* d, task_struct* task, const void*) {
  return instantiate_dir(dir, d, task, &proc_tid_base_inode_operations, &proc_tid_base_operations,
                         2 + count_dirs(tid_base_stuff));
}

// ---- /proc/<tgid>/task ----------------------------------------------------------------

bool pid_alive(const task_struct* p) { return p->pids[PIDTYPE_PID].pid != nullptr; }

dentry* proc_task_lookup(inode* dir, dentry* d, u32) {
  task_struct* leader = get_proc_task(dir);
  if (!leader) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  dentry* res = static_cast<dentry*>(ERR_PTR(-ENOENT));
  u32 tid = name_to_int(d);
  task_struct* task = nullptr;
  if (tid != ~0u) {
    rcu_read_lock();
    task = find_task_by_pid_ns(static_cast<s32>(tid), proc_ns_of(dir));
    if (task) get_task_struct(task);
    rcu_read_unlock();
  }
  if (task) {
    if (same_thread_group(leader, task)) res = proc_task_instantiate(dir, d, task, nullptr);
    put_task_struct(task);
  }
  put_task_struct(leader);
  return res;
}

// The thread to list at position nr of the thread list, or the thread
// remembered by the previous call when it is still in the group.
task_struct* first_tid(task_struct* leader, s32 tid, s64 nr, pid_ns* ns) {
  rcu_read_lock();
  task_struct* pos = nullptr;
  if (tid && nr) {
    pos = find_task_by_pid_ns(tid, ns);
    if (pos && pos->group_leader == leader) goto found;
  }
  pos = nullptr;
  if (nr && nr >= get_nr_threads(leader)) goto out;
  for (pos = leader; nr > 0; --nr) {
    pos = next_thread(pos);
    if (pos == leader) {
      pos = nullptr;
      goto out;
    }
  }
found:
  get_task_struct(pos);
out:
  rcu_read_unlock();
  return pos;
}

// The thread after start, until the list comes round to the leader again;
// drops the reference to start.
task_struct* next_tid(task_struct* start) {
  task_struct* pos = nullptr;
  rcu_read_lock();
  if (pid_alive(start)) {
    pos = next_thread(start);
    if (pos == start->group_leader) {
      pos = nullptr;
    } else {
      get_task_struct(pos);
    }
  }
  rcu_read_unlock();
  put_task_struct(start);
  return pos;
}

int proc_task_readdir(file* f, void* dirent, filldir_t filldir) {
  dentry* d = f->f_path.dentry;
  inode* ino = d->d_inode;
  task_struct* task = get_proc_task(ino);
  if (!task) return -ENOENT;
  task_struct* leader = nullptr;
  rcu_read_lock();
  if (pid_alive(task)) {
    leader = task->group_leader;
    get_task_struct(leader);
  }
  rcu_read_unlock();
  put_task_struct(task);
  if (!leader) return -ENOENT;
  s64 pos = f->f_pos;
  if (pos == 0) {
    if (filldir(dirent, ".", 1, pos, ino->i_ino, S_IFDIR >> 12)) goto out;
    f->f_pos = pos = 1;
  }
  if (pos == 1) {
    dentry* parent = dget_parent(d);
    int refused = filldir(dirent, "..", 2, pos, parent->d_inode->i_ino, S_IFDIR >> 12);
    dput(parent);
    if (refused) goto out;
    f->f_pos = pos = 2;
  }
  {
    pid_ns* ns = proc_ns_of(ino);
    auto tid = static_cast<s32>(f->f_version);
    f->f_version = 0;
    for (task = first_tid(leader, tid, pos - 2, ns); task; task = next_tid(task), f->f_pos = ++pos) {
      char name[PROC_NUMBUF];
      tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
      int len = snprintf(name, sizeof(name), "%d", tid);
      if (proc_fill_cache(f, dirent, filldir, name, len, proc_task_instantiate, task, nullptr)) {
        // Resume with this thread next time, even if earlier ones exit.
        f->f_version = static_cast<u32>(tid);
        put_task_struct(task);
        break;
      }
    }
  }
out:
  put_task_struct(leader);
  return 0;
}

int proc_task_getattr(vfsmount*, dentry* d, kstat* stat) {
  inode* ino = d->d_inode;
  generic_fillattr(ino, stat);
  task_struct* p = get_proc_task(ino);
  if (p) {
    stat->nlink += static_cast<u32>(get_nr_threads(p));
    put_task_struct(p);
  }
  return 0;
}

const file_operations proc_task_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_task_readdir,
};

const inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

// ---- Processes in the /proc root ------------------------------------------------------

// The lowest thread-group leader numbered tgid or above, with a reference.
task_struct* next_tgid(pid_ns* ns, s32* tgid) {
  task_struct* task = nullptr;
  rcu_read_lock();
  for (;;) {
    pid* p = find_ge_pid(*tgid, ns);
    if (!p) break;
    *tgid = pid_nr_ns(p, ns);
    task = pid_task(p, PIDTYPE_PID);
    if (task && task->pid == task->tgid) {
      get_task_struct(task);
      break;
    }
    task = nullptr;
    *tgid += 1;
  }
  rcu_read_unlock();
  return task;
}

// Accepts an entry without emitting it: the process stays hidden, but its
// dentry is primed all the same.
int fake_filldir(void*, const char*, int, s64, u64, u32) { return 0; }

}  // namespace

dentry* proc_pid_lookup(inode* dir, dentry* d, u32) {
  u32 tgid = name_to_int(d);
  if (tgid == ~0u) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  rcu_read_lock();
  task_struct* task = find_task_by_pid_ns(static_cast<s32>(tgid), proc_ns_of(dir));
  if (task) get_task_struct(task);
  rcu_read_unlock();
  if (!task) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  dentry* res = proc_pid_instantiate(dir, d, task, nullptr);
  put_task_struct(task);
  return res;
}

int proc_pid_readdir(file* f, void* dirent, filldir_t filldir) {
  if (f->f_pos >= FIRST_PROCESS_ENTRY + PID_MAX_LIMIT) return 0;
  pid_ns* ns = proc_ns_of(file_inode(f));
  auto tgid = static_cast<s32>(f->f_pos - FIRST_PROCESS_ENTRY);
  for (task_struct* task; (task = next_tgid(ns, &tgid)) != nullptr; ++tgid) {
    f->f_pos = FIRST_PROCESS_ENTRY + tgid;
    char name[PROC_NUMBUF];
    int len = snprintf(name, sizeof(name), "%d", tgid);
    filldir_t fill = has_pid_permissions(ns, task, 2) ? filldir : fake_filldir;
    int refused = proc_fill_cache(f, dirent, fill, name, len, proc_pid_instantiate, task, nullptr);
    put_task_struct(task);
    if (refused) return 0;
  }
  f->f_pos = FIRST_PROCESS_ENTRY + PID_MAX_LIMIT;
  return 0;
}

// ---- Releasing a task -----------------------------------------------------------------

namespace {

dentry* lookup_number(dentry* dir, s32 nr) {
  char buf[PROC_NUMBUF];
  int len = snprintf(buf, sizeof(buf), "%d", nr);
  hashed_name name = {0, static_cast<u32>(len), buf};
  dentry* d = d_hash_and_lookup(dir, &name);
  return IS_ERR(d) ? nullptr : d;
}

void drop_cached(dentry* d) {
  shrink_dcache_parent(d);
  d_drop(d);
  dput(d);
}

void proc_flush_task_mnt(vfsmount* mnt, s32 nr, s32 tgid) {
  dentry* d = lookup_number(mnt->mnt_root, nr);
  if (d) drop_cached(d);
  dentry* leader = lookup_number(mnt->mnt_root, tgid);
  if (!leader) return;
  hashed_name task_name = {0, 4, "task"};
  dentry* dir = d_hash_and_lookup(leader, &task_name);
  if (dir && !IS_ERR(dir)) {
    d = lookup_number(dir, nr);
    if (d) drop_cached(d);
    dput(dir);
  }
  dput(leader);
}

}  // namespace

void proc_flush_task(task_struct* task) {
  pid* p = task->pids[PIDTYPE_PID].pid;
  pid* tgid = task->group_leader->pids[PIDTYPE_PID].pid;
  if (!p || !tgid) return;
  for (u32 i = 0; i <= p->level; ++i) {
    pid_ns* ns = p->numbers[i].ns;
    if (!ns->proc_mnt) continue;
    proc_flush_task_mnt(ns->proc_mnt, p->numbers[i].nr, pid_nr_ns(tgid, ns));
  }
}

}  // namespace zelvo
