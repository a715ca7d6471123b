// The "sysfs" file-system type: one super block per set of namespace tags,
// its root made from the static root node, and the internal mount made at
// start-up.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/mount.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "sysfs.h"

namespace zelvo {

vfsmount* sysfs_mnt;

namespace {

const super_operations sysfs_super_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = sysfs_evict_inode,
    .statfs = simple_statfs,
};

int sysfs_fill_super(super_block* sb) {
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = SYSFS_SUPER_MAGIC;
  sb->s_op = &sysfs_super_ops;
  sb->s_time_gran = 1;

  mutex_lock(&sysfs_mutex);
  inode* root_inode = sysfs_get_inode(sb, &sysfs_root);
  mutex_unlock(&sysfs_mutex);
  if (!root_inode) {
    printk(KERN_DEBUG "sysfs: could not get root inode\n");
    return -ENOMEM;
  }
  dentry* root = d_make_root(root_inode);
  if (!root) {
    printk(KERN_DEBUG "%s: could not get root dentry!\n", "sysfs_fill_super");
    return -ENOMEM;
  }
  root->d_fsdata = &sysfs_root;
  sb->s_root = root;
  sb->s_d_op = &sysfs_dentry_ops;
  return 0;
}

int sysfs_test_super(super_block* sb, void* data) {
  auto* sb_info = static_cast<sysfs_mount_tags*>(sb->s_fs_info);
  auto* info = static_cast<sysfs_mount_tags*>(data);
  for (int type = KOBJ_NS_TYPE_NONE; type < SYSFS_NS_TYPES; type++)
    if (sb_info->ns[type] != info->ns[type]) return 0;
  return 1;
}

int sysfs_set_super(super_block* sb, void* data) {
  int error = set_anon_super(sb, data);
  if (!error) sb->s_fs_info = data;
  return error;
}

void free_sysfs_mount_tags(sysfs_mount_tags* info) {
  for (int type = KOBJ_NS_TYPE_NONE; type < SYSFS_NS_TYPES; type++) kobj_ns_drop(type, info->ns[type]);
  kfree(info);
}

// The only user namespace may mount sysfs from its start and nothing takes
// that right away, so user mounts need no further check here.
dentry* sysfs_mount(fs_type* type, int flags, const char*, void*) {
  auto* info = static_cast<sysfs_mount_tags*>(kzalloc(sizeof(sysfs_mount_tags), GFP_KERNEL));
  if (!info) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
  for (int t = KOBJ_NS_TYPE_NONE; t < SYSFS_NS_TYPES; t++) info->ns[t] = kobj_ns_grab_current(t);

  super_block* sb = sget(type, sysfs_test_super, sysfs_set_super, flags, info);
  if (IS_ERR(sb) || sb->s_fs_info != info) free_sysfs_mount_tags(info);
  if (IS_ERR(sb)) return static_cast<dentry*>(static_cast<void*>(sb));
  if (!sb->s_root) {
    int error = sysfs_fill_super(sb);
    if (error) {
      deactivate_locked_super(sb);
      return static_cast<dentry*>(ERR_PTR(error));
    }
    sb->s_flags |= MS_ACTIVE;
  }
  return dget(sb->s_root);
}

void sysfs_kill_sb(super_block* sb) {
  auto* info = static_cast<sysfs_mount_tags*>(sb->s_fs_info);
  kill_anon_super(sb);
  free_sysfs_mount_tags(info);
}

}  // namespace

fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int sysfs_init() {
  // Objects added before start-up got here already made the node cache;
  // it stays when their nodes live in it.
  bool own_cache = !sysfs_dir_cachep;
  int error = sysfs_init_dir_cache();
  if (error) return error;
  error = sysfs_inode_init();
  if (!error) {
    error = register_filesystem(&sysfs_fs_type);
    if (!error) {
      sysfs_mnt = kern_mount_data(&sysfs_fs_type, nullptr);
      if (IS_ERR(sysfs_mnt)) {
        printk(KERN_ERR "sysfs: could not mount!\n");
        error = static_cast<int>(PTR_ERR(sysfs_mnt));
        sysfs_mnt = nullptr;
        unregister_filesystem(&sysfs_fs_type);
      }
    }
  }
  if (error && own_cache) {
    kmem_cache_destroy(sysfs_dir_cachep);
    sysfs_dir_cachep = nullptr;
  }
  return error;
}

}  // namespace zelvo
