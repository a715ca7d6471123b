// Test helpers of the mount calls: a mount namespace of its own, rooted in
// a ramfs, that the current task lives in while the object exists.
#pragma once

#include <zelvo/mm.h>
#include <zelvo/mount_calls.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/open_calls.h>

#include "ktest_vfs.h"
#include "pnode.h"

namespace zelvo::ktest {

struct mount_ns {
  static constexpr int SLOTS = 3;
  static constexpr size_t SLOT_SIZE = 256;
  vfsmount* root;
  mnt_namespace* ns;
  mnt_namespace* saved_ns;
  fs_struct* saved_fs;
  fs_struct* fs;
  u32 saved_limit;
  char* slots;
  char* data_page;  // mount data: the call reads a whole page

  mount_ns() {
    root = vfs_kern_mount(ramfs_type(), 0, "rootfs", nullptr);
    ns = create_mnt_ns(root);
    saved_ns = get_current()->nsproxy->mnt_ns;
    get_current()->nsproxy->mnt_ns = ns;
    saved_fs = get_current()->fs;
    fs = copy_fs_struct(&init_fs);
    path p = {root, root->mnt_root};
    set_fs_root(fs, &p);
    set_fs_pwd(fs, &p);
    fs->umask = 022;
    get_current()->fs = fs;
    saved_limit = get_fs();
    set_fs(KERNEL_DS);
    slots = static_cast<char*>(kzalloc(SLOTS * SLOT_SIZE, GFP_KERNEL));
    data_page = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
  }
  ~mount_ns() {
    free_page(reinterpret_cast<unsigned long>(data_page));
    kfree(slots);
    set_fs(saved_limit);
    get_current()->fs = saved_fs;
    free_fs_struct(fs);
    get_current()->nsproxy->mnt_ns = saved_ns;
    put_mnt_ns(ns);
  }
  mount_ns(const mount_ns&) = delete;
  mount_ns& operator=(const mount_ns&) = delete;

  // A user address holding a copy of s in argument slot i (0 for null).
  u32 arg(int i, const char* s) {
    if (!s) return 0;
    char* slot = slots + i * SLOT_SIZE;
    strlcpy(slot, s, SLOT_SIZE);
    return __user_copy_kaddr(slot);
  }
  int mkdir(const char* name) { return sys_mkdir(arg(0, name), 0755); }
  // Makes each directory in turn; 0, or the first error.
  template <size_t N> int mkdirs(const char* const (&names)[N]) {
    for (const char* name : names) {
      int err = mkdir(name);
      if (err) return err;
    }
    return 0;
  }
  int mount(const char* dev, const char* dir, const char* type, u32 flags, const char* data = nullptr) {
    u32 options = 0;
    if (data) {
      strlcpy(data_page, data, PAGE_SIZE);
      options = __user_copy_kaddr(data_page);
    }
    return sys_mount(arg(0, dev), arg(1, dir), arg(2, type), flags, options);
  }
  int umount(const char* dir, u32 flags = 0) { return sys_umount(arg(0, dir), flags); }
  int pivot_root(const char* new_root, const char* put_old) {
    return sys_pivot_root(arg(0, new_root), arg(1, put_old));
  }
  // The mount a name resolves to, or null; no reference is kept.
  struct mount* at(const char* name) {
    path p;
    if (kern_path(name, WALK_FOLLOW, &p)) return nullptr;
    struct mount* m = real_mount(p.mnt);
    path_put(&p);
    return m;
  }
  bool exists(const char* name) {
    path p;
    if (kern_path(name, 0, &p)) return false;
    path_put(&p);
    return true;
  }
  // The mount at name, if a mount's root is there.
  struct mount* mounted_at(const char* name) {
    struct mount* m = nullptr;
    path p;
    if (kern_path(name, WALK_FOLLOW, &p)) return nullptr;
    if (p.dentry == p.mnt->mnt_root) m = real_mount(p.mnt);
    path_put(&p);
    return m;
  }
};

}  // namespace zelvo::ktest
