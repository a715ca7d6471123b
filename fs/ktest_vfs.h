// Test helpers of the VFS core: the caches set up once, and a private
// ramfs instance to work on.
#pragma once

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/mount.h>
#include <zelvo/radix_tree.h>

#include "dcache_internal.h"
#include "internal.h"
#include "ramfs/ramfs.h"
#include <zelvo/string.h>

namespace zelvo::ktest {

inline fs_type* ramfs_type() {
  static bool ready;
  if (!ready) {
    idr_init_cache();
    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    dcache_init();
    inode_init();
    fs_struct_cache_init();
    mnt_init_caches();
    files_init(65536);
    radix_tree_init();  // the page cache of file data
    ready = true;
  }
  // The initcall that registers ramfs does not run in the test runner.
  if (!get_fs_type("ramfs")) init_ramfs_fs();
  return get_fs_type("ramfs");
}

// A type whose super blocks keep unused inodes cached (no drop_inode) and
// have one instance per type: a root directory and nothing else.
inline int plain_fill(super_block* sb, void*, int) {
  inode* root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}
inline dentry* plain_mount(fs_type* t, int flags, const char*, void* data) {
  return mount_single(t, flags, data, plain_fill);
}
inline fs_type plain_fs_type = {.name = "zt_plain", .fs_flags = 0, .mount = plain_mount, .kill_sb = kill_anon_super,
                                .owner = nullptr, .next = nullptr, .fs_supers = {}};

// A mount of a type that goes away with the object.
struct test_mount {
  vfsmount* mnt;
  explicit test_mount(fs_type* t, int flags = 0) : mnt(nullptr) {
    ramfs_type();
    mnt = vfs_kern_mount(t, flags, "none", nullptr);
  }
  ~test_mount() {
    if (!IS_ERR(mnt)) mntput(mnt);
  }
  super_block* sb() const { return mnt->mnt_sb; }
};

// A ramfs mount that goes away with the object.
struct ramfs_mount {
  vfsmount* mnt;
  explicit ramfs_mount(const char* options = nullptr) {
    static char buf[64];
    char* data = nullptr;
    if (options) {
      strlcpy(buf, options, sizeof(buf));
      data = buf;
    }
    mnt = vfs_kern_mount(ramfs_type(), 0, "none", data);
  }
  ~ramfs_mount() {
    if (!IS_ERR(mnt)) mntput(mnt);
  }
  super_block* sb() const { return mnt->mnt_sb; }
  dentry* root() const { return mnt->mnt_root; }
  inode* dir() const { return mnt->mnt_root->d_inode; }
};

}  // namespace zelvo::ktest

#include <zelvo/fdtable.h>
#include <zelvo/sched.h>
#include <zelvo/task_work.h>

namespace zelvo::ktest {

// Gives the current task an empty descriptor table of its own for the
// life of the object, and closes whatever is left in it afterwards. The
// task acts as a user task meanwhile, so last references to files are
// released through its task work, run at the end.
struct own_files {
  files_struct* saved;
  files_struct* files;
  u32 saved_flags;
  own_files() : saved(get_current()->files), saved_flags(get_current()->flags) {
    ramfs_type();
    int err;
    files = dup_fd(&init_files, &err);
    get_current()->files = files;
    get_current()->flags &= ~TASK_F_KTHREAD;
  }
  ~own_files() {
    get_current()->files = saved;
    if (files) put_files_struct(files);
    task_work_run();
    get_current()->flags = saved_flags;
  }
};

// A regular file named name in the mount's root, opened with mode and no
// operations; the dentry stays in the tree.
inline file* open_test_file(vfsmount* mnt, const char* name, u32 mode = FM_READ) {
  inode* dir = mnt->mnt_root->d_inode;
  dentry* d = d_alloc_name(mnt->mnt_root, name);
  if (dir->i_op->create(dir, d, 0644, false)) return nullptr;
  d_rehash(d);
  path p = {mntget(mnt), d};
  return alloc_file(&p, mode, &empty_fops);
}

}  // namespace zelvo::ktest

#include <asm/uaccess.h>

namespace zelvo::ktest {

// Makes the mount's root the current task's root and working directory
// (umask 022) for the life of the object.
struct rooted_at {
  fs_struct* saved;
  fs_struct* fs;
  explicit rooted_at(vfsmount* mnt) : saved(get_current()->fs), fs(copy_fs_struct(&init_fs)) {
    path root = {mnt, mnt->mnt_root};
    set_fs_root(fs, &root);
    set_fs_pwd(fs, &root);
    fs->umask = 022;
    get_current()->fs = fs;
  }
  // A task started meanwhile with CLONE_FS shares the context: only its
  // last user frees it.
  ~rooted_at() {
    get_current()->fs = saved;
    spin_lock(&fs->lock);
    bool last = !--fs->users;
    spin_unlock(&fs->lock);
    if (last) free_fs_struct(fs);
  }
};

// Calls the system calls with kernel buffers: lifts the address limit and
// copies names into simulated RAM, freed with the object.
struct kernel_args {
  static constexpr int MAX = 16;
  u32 saved_fs;
  void* held[MAX] = {};
  int n = 0;
  kernel_args() : saved_fs(get_fs()) { set_fs(KERNEL_DS); }
  ~kernel_args() {
    for (int i = 0; i < n; i++) kfree(held[i]);
    set_fs(saved_fs);
  }
  // A user address holding a copy of s.
  u32 operator()(const char* s) { return addr(buffer(strlen(s) + 1, s)); }
  // A zeroed buffer of len bytes, optionally starting with a copy of init.
  char* buffer(size_t len, const char* init = nullptr) {
    auto* b = static_cast<char*>(kzalloc(len, GFP_KERNEL));
    if (init) memcpy(b, init, strlen(init) + 1);
    if (n < MAX) held[n++] = b;
    return b;
  }
  static u32 addr(const void* p) { return __user_copy_kaddr(p); }
};

}  // namespace zelvo::ktest
