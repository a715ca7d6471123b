// Mount namespaces: the tree of mounts that a set of tasks sees.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct mount;
struct user_namespace;
struct fs_struct;

struct mnt_namespace {
  atomic_t count;
  u32 proc_inum;
  mount* root;
  list_head list;
  user_namespace* user_ns;
  u64 seq;
  waitqueue_head poll;
  int event;
};

// An empty namespace with its /proc inode number and one reference; an
// error pointer on failure.
mnt_namespace* alloc_mnt_ns();
// A namespace holding the one mount m as its root; an error pointer on
// failure (the reference on m is then dropped).
mnt_namespace* create_mnt_ns(struct vfsmount* m);
inline void get_mnt_ns(mnt_namespace* ns) { atomic_inc(&ns->count); }

// With CLONE_NEWNS in flags a copy of ns, else ns with a new reference; an
// error pointer on failure.
mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs);
void put_mnt_ns(mnt_namespace* ns);

struct nsproxy;
// Makes ns (a mount namespace) the namespace of the set nsp and moves the
// current task's root and working directory to its root: 0, -EPERM
// without the rights to, -EINVAL when the task shares its file-system
// context.
int mntns_install(nsproxy* nsp, void* ns);

}  // namespace zelvo
