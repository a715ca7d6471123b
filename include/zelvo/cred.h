// Credentials: the immutable identity records of tasks, the supplementary
// group lists and the per-user accounting records. A task changes its
// credentials only by copying them (prepare_creds), changing the copy and
// installing it (commit_creds) or discarding it (abort_creds).
#pragma once

#include <asm/atomic.h>
#include <zelvo/capability.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/uidgid.h>

namespace zelvo {

struct inode;
struct key;
struct kmem_cache;
struct user_namespace;

// ---- Supplementary groups --------------------------------------------------

inline constexpr int NGROUPS_SMALL = 32;
inline constexpr int NGROUPS_PER_BLOCK = 1024;  // gids in one page
inline constexpr int NGROUPS_MAX = 65536;
extern const int ngroups_max;  // the read-only sysctl "ngroups_max"

// A sorted (unsigned) list of gids: up to NGROUPS_SMALL inline in
// small_block, more in whole pages of NGROUPS_PER_BLOCK.
struct group_info {
  atomic_t usage;
  int ngroups;
  int nblocks;
  kgid_t small_block[NGROUPS_SMALL];
  kgid_t* blocks[1];  // nblocks entries
};

inline kgid_t& GROUP_AT(group_info* gi, int i) { return gi->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK]; }

extern group_info init_groups;

group_info* groups_alloc(int gidsetsize);
void groups_free(group_info* gi);
inline group_info* get_group_info(group_info* gi) {
  atomic_inc(&gi->usage);
  return gi;
}
inline void put_group_info(group_info* gi) {
  if (atomic_dec_return(&gi->usage) == 0) groups_free(gi);
}
int groups_search(const group_info* gi, kgid_t gid);
bool in_group_p(kgid_t gid);
bool in_egroup_p(kgid_t gid);

// ---- Per-user records ------------------------------------------------------

struct user_struct {
  atomic_t count;
  atomic_t processes;  // processes and threads owned
  atomic_t files;
  atomic_t sigpending;  // queued signals charged to the user
  atomic_t inotify_watches;
  atomic_t inotify_devs;
  atomic_t epoll_watches;
  unsigned long locked_shm;  // pages of locked System V shared memory
  key* uid_keyring;
  key* session_keyring;
  hlist_node uidhash_node;
  kuid_t uid;
};

extern user_struct root_user;
extern kmem_cache* uid_cachep;

// The referenced record of a user, created when missing; null on no memory.
user_struct* alloc_uid(kuid_t uid);
// The referenced record of a user, or null.
user_struct* find_user(kuid_t uid);
void free_uid(user_struct* up);
inline user_struct* get_uid(user_struct* up) {
  atomic_inc(&up->count);
  return up;
}
// Start-up: creates "uid_cache" and hashes root_user.
int uid_cache_init();

// ---- Credentials -----------------------------------------------------------

struct cred {
  atomic_t usage;
  kuid_t uid;    // real user
  kgid_t gid;    // real group
  kuid_t suid;   // saved set-user-id
  kgid_t sgid;   // saved set-group-id
  kuid_t euid;   // effective user
  kgid_t egid;   // effective group
  kuid_t fsuid;  // for file-system access
  kgid_t fsgid;
  unsigned securebits;
  kernel_cap_t cap_inheritable;
  kernel_cap_t cap_permitted;
  kernel_cap_t cap_effective;
  kernel_cap_t cap_bset;  // bounding set
  u8 request_dest;        // default destination of requested keys
  key* session_keyring;
  key* process_keyring;
  key* thread_keyring;
  key* auth_key;  // the authorisation key the task instantiates under
  user_struct* user;  // the real user's record
  user_namespace* user_ns;
  struct group_info* group_info;
  rcu_head rcu;
};

extern cred init_cred;
extern kmem_cache* cred_jar;

cred* prepare_creds();
int commit_creds(cred* nw);
void abort_creds(cred* nw);
const cred* override_creds(const cred* nw);
void revert_creds(const cred* old);
cred* prepare_exec_creds();
cred* prepare_kernel_cred(task_struct* daemon);
cred* cred_alloc_blank();
int copy_creds(task_struct* task, unsigned long clone_flags);
void exit_creds(task_struct* task);
const cred* get_task_cred(task_struct* task);
void __put_cred(cred* c);
int set_security_override(cred* nw, u32 secid);
int set_security_override_from_ctx(cred* nw, const char* secctx);
// Start-up: creates "cred_jar".
void cred_init();

int set_groups(cred* nw, struct group_info* gi);
int set_current_groups(struct group_info* gi);

inline cred* get_new_cred(cred* c) {
  atomic_inc(&c->usage);
  return c;
}
inline const cred* get_cred(const cred* c) { return get_new_cred(const_cast<cred*>(c)); }
inline void put_cred(const cred* c) {
  cred* nc = const_cast<cred*>(c);
  if (atomic_dec_return(&nc->usage) == 0) __put_cred(nc);
}

// A task's objective credentials; the caller holds the RCU read side. Boot
// tasks whose records carry no credentials yet act with init_cred.
inline const cred* __task_cred(task_struct* task) {
  const cred* c = rcu_dereference(task->real_cred);
  return c ? c : &init_cred;
}
// The current task's subjective credentials.
inline const cred* current_cred() {
  const cred* c = get_current()->cred;
  return c ? c : &init_cred;
}
inline user_namespace* current_user_ns() { return current_cred()->user_ns; }

// ---- System calls (32-bit register values) ---------------------------------

// The number of groups, storing them at grouplist when gidsetsize is not 0;
// -EINVAL when gidsetsize is negative or too small, -EFAULT.
s32 sys_getgroups(s32 gidsetsize, u32 grouplist);
// Installs the gidsetsize gids at grouplist as the caller's groups: 0,
// -EPERM, -EINVAL, -ENOMEM or -EFAULT.
s32 sys_setgroups(s32 gidsetsize, u32 grouplist);

// Sets the file-system ids of nw to the owner and group of inode, for a
// service creating files on someone's behalf; 0.
int set_create_files_as(cred* nw, inode* inode);

}  // namespace zelvo
