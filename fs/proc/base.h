// What the per-process directories of /proc share: the rows of their
// tables, inodes bound to a process's pid, the listing helper that primes
// the dentry cache, and the access rules.
#pragma once

#include <zelvo/dcache.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>

#include "internal.h"

namespace zelvo {

struct pid_ns;
struct seq_file;
struct nameidata;

// The work of one entry: a link resolver, the show function of an info
// file (text into one page) or of a single sequential file.
union proc_op {
  int (*proc_get_link)(dentry* d, path* result);
  int (*proc_read)(task_struct* task, char* page);
  int (*proc_show)(seq_file* m, pid_ns* ns, pid* p, task_struct* task);
};

// One row of a per-process table.
struct pident_entry {
  const char* name;
  int len;
  u16 mode;
  const inode_operations* iop;
  const file_operations* fop;
  proc_op op;
};

// The operation word of an inode made from a row (or a descriptor link).
inline const proc_op* proc_inode_op(const inode* i) { return static_cast<const proc_op*>(PROC_I(i)->op); }

// The task a /proc inode shows, with a reference; null once it is gone.
inline task_struct* get_proc_task(const inode* i) { return get_pid_task(PROC_I(i)->pid, PIDTYPE_PID); }
inline pid* proc_pid(const inode* i) { return PROC_I(i)->pid; }
inline pid_ns* proc_ns_of(const inode* i) { return static_cast<pid_ns*>(i->i_sb->s_fs_info); }

// Whether the task's memory may be shown to its owner: it has an address
// space whose dumpable mode is 1.
bool proc_task_dumpable(task_struct* task);

// Makes an instantiated entry for a listing step or a lookup: null when
// the new dentry is used, or an error pointer.
using instantiate_t = dentry* (*)(inode* dir, dentry* d, task_struct* task, const void* ptr);

inode* proc_pid_make_inode(super_block* sb, task_struct* task);
int pid_revalidate(dentry* d, u32 flags);
int pid_delete_dentry(const dentry* d);
int pid_getattr(vfsmount* mnt, dentry* d, kstat* stat);
int proc_setattr(dentry* d, iattr* attr);
bool proc_fd_access_allowed(inode* ino);
int proc_fill_cache(file* f, void* dirent, filldir_t filldir, const char* name, int len, instantiate_t instantiate,
                    task_struct* task, const void* ptr);
// A name made only of digits without a leading zero, as a number; ~0u when
// it is none.
u32 name_to_int(const dentry* d);

dentry* proc_pident_lookup(inode* dir, dentry* d, const pident_entry* ents, u32 nents);
int proc_pident_readdir(file* f, void* dirent, filldir_t filldir, const pident_entry* ents, u32 nents);

// Default operations and the shared file-operation tables of entries.
extern const inode_operations proc_def_inode_operations;
extern const dentry_operations pid_dentry_operations;
extern const inode_operations proc_pid_link_inode_operations;
extern const file_operations proc_single_file_operations;
extern const file_operations proc_info_file_operations;

s64 mem_lseek(file* f, s64 offset, int origin);
// The caller may inspect the task (read-mode ptrace check, or the hide
// level's exemptions) at the instance's hide level.
bool has_pid_permissions(pid_ns* ns, task_struct* task, int hide_pid_min);

// The process half of the /proc root.
dentry* proc_pid_lookup(inode* dir, dentry* d, u32 flags);
int proc_pid_readdir(file* f, void* dirent, filldir_t filldir);

// Entries served by the other files of the per-process directories.
extern const file_operations proc_fd_operations;
// The mount tables (fs/proc_namespace.cpp).
extern const file_operations proc_mounts_operations;
extern const file_operations proc_mountinfo_operations;
extern const file_operations proc_mountstats_operations;
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fdinfo_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_ns_dir_operations;
extern const inode_operations proc_ns_dir_inode_operations;
extern const file_operations proc_net_operations;
extern const inode_operations proc_net_inode_operations;
extern const file_operations proc_pid_maps_operations;
extern const file_operations proc_tid_maps_operations;
extern const file_operations proc_pid_smaps_operations;
extern const file_operations proc_tid_smaps_operations;
extern const file_operations proc_pagemap_operations;
extern const file_operations proc_clear_refs_operations;
extern const file_operations proc_environ_operations;
extern const file_operations proc_mem_operations;
extern const file_operations proc_pid_set_comm_operations;
extern const file_operations proc_oom_adj_operations;
extern const file_operations proc_oom_score_adj_operations;
extern const file_operations proc_coredump_filter_operations;

int proc_tgid_stat(seq_file* m, pid_ns* ns, pid* p, task_struct* task);
int proc_tid_stat(seq_file* m, pid_ns* ns, pid* p, task_struct* task);
int proc_pid_status(seq_file* m, pid_ns* ns, pid* p, task_struct* task);
int proc_pid_statm(seq_file* m, pid_ns* ns, pid* p, task_struct* task);
int proc_pid_personality(seq_file* m, pid_ns* ns, pid* p, task_struct* task);
int proc_pid_cmdline(task_struct* task, char* page);
int proc_pid_auxv(task_struct* task, char* page);
int proc_pid_limits(task_struct* task, char* page);
int proc_pid_wchan(task_struct* task, char* page);
int proc_oom_score(task_struct* task, char* page);
int proc_cwd_link(dentry* d, path* result);
int proc_root_link(dentry* d, path* result);
int proc_exe_link(dentry* d, path* result);

}  // namespace zelvo
