// Namespace sets: the uts, IPC, mount, pid and network namespaces of a
// task, shared by fork with one reference.
#pragma once

#include <asm/atomic.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct cred;
struct fs_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_ns;
struct net;
struct kmem_cache;

// Clone flags that concern namespaces and credentials.
inline constexpr unsigned long CLONE_THREAD = 0x00010000;
inline constexpr unsigned long CLONE_NEWNS = 0x00020000;
inline constexpr unsigned long CLONE_SYSVSEM = 0x00040000;
inline constexpr unsigned long CLONE_NEWUTS = 0x04000000;
inline constexpr unsigned long CLONE_NEWIPC = 0x08000000;
inline constexpr unsigned long CLONE_NEWUSER = 0x10000000;
inline constexpr unsigned long CLONE_NEWPID = 0x20000000;
inline constexpr unsigned long CLONE_NEWNET = 0x40000000;
inline constexpr unsigned long CLONE_NAMESPACES = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET;

struct nsproxy {
  atomic_t count;
  uts_namespace* uts_ns;
  ipc_namespace* ipc_ns;
  mnt_namespace* mnt_ns;
  struct pid_ns* pid_ns;
  net* net_ns;
};

extern nsproxy init_nsproxy;
extern kmem_cache* nsproxy_cachep;

inline void get_nsproxy(nsproxy* ns) { atomic_inc(&ns->count); }
void free_nsproxy(nsproxy* ns);
inline void put_nsproxy(nsproxy* ns) {
  if (atomic_dec_return(&ns->count) == 0) free_nsproxy(ns);
}

// Fork: gives the new task (whose set was copied from its parent) the
// parent's set or a new one by the flags; 0 or a negative error.
int copy_namespaces(unsigned long flags, task_struct* task);
// Unshare: a new set in *new_nsp when flags ask for one; 0 or an error.
int unshare_nsproxy_namespaces(unsigned long flags, nsproxy** new_nsp, cred* new_cred, fs_struct* new_fs);
// Installs nw (or null) as the task's set; the caller may sleep.
void switch_task_namespaces(task_struct* task, nsproxy* nw);
void exit_task_namespaces(task_struct* task);
// Moves the caller into the namespace of the namespace file fd; a non-zero
// nstype must be that namespace's clone flag. 0 or a negative error.
s32 sys_setns(s32 fd, s32 nstype);

// Start-up: creates the "nsproxy" cache.
int nsproxy_cache_init();

}  // namespace zelvo
