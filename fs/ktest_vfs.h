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
