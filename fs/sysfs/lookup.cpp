// Names in a mounted sysfs: lookup of a child node, and the dentry
// operations that refuse dentries whose node was removed, renamed or moved.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/namei.h>
#include <zelvo/string.h>

#include "sysfs.h"

namespace zelvo {

namespace {

dentry* sysfs_lookup(inode* dir, dentry* d, u32) {
  auto* parent_sd = static_cast<sysfs_dirent*>(d->d_parent->d_fsdata);
  mutex_guard guard(&sysfs_mutex);
  const void* ns = sysfs_sb_ns(dir->i_sb, sysfs_ns_type(parent_sd));
  sysfs_dirent* sd = sysfs_find_dirent(parent_sd, ns, d->d_name.name);
  // No negative dentry: a name may appear at any time.
  if (!sd) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  d->d_fsdata = sysfs_get(sd);
  inode* inode = sysfs_get_inode(dir->i_sb, sd);
  if (!inode) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
  return d_materialise_unique(d, inode);
}

// True while the dentry still names its node where the node now is.
bool sysfs_dentry_current(dentry* d, sysfs_dirent* sd) {
  if (sd->s_flags & SYSFS_FLAG_REMOVED) return false;
  if (d->d_parent->d_fsdata != sd->s_parent) return false;
  if (strcmp(d->d_name.name, sd->s_name)) return false;
  int type = sysfs_ns_type(sd->s_parent);
  return !type || sysfs_sb_ns(d->d_sb, type) == sd->s_ns;
}

int sysfs_dentry_revalidate(dentry* d, u32 flags) {
  if (flags & WALK_RCU) return -ECHILD;
  auto* sd = static_cast<sysfs_dirent*>(d->d_fsdata);
  mutex_lock(&sysfs_mutex);
  bool current = sysfs_dentry_current(d, sd);
  mutex_unlock(&sysfs_mutex);
  if (current) return 1;
  if (d->d_inode && S_ISDIR(d->d_inode->i_mode)) {
    // Something is mounted below: the dentry cannot go.
    if (have_submounts(d)) return 1;
    shrink_dcache_parent(d);
  }
  d_drop(d);
  return 0;
}

int sysfs_dentry_delete(const dentry* d) {
  auto* sd = static_cast<const sysfs_dirent*>(d->d_fsdata);
  return !(sd && !(sd->s_flags & SYSFS_FLAG_REMOVED));
}

void sysfs_dentry_release(dentry* d) { sysfs_put(static_cast<sysfs_dirent*>(d->d_fsdata)); }

}  // namespace

const void* sysfs_sb_ns(super_block* sb, int ns_type) {
  return static_cast<sysfs_mount_tags*>(sb->s_fs_info)->ns[ns_type];
}

const dentry_operations sysfs_dentry_ops = {
    .d_revalidate = sysfs_dentry_revalidate,
    .d_delete = sysfs_dentry_delete,
    .d_release = sysfs_dentry_release,
};

const inode_operations sysfs_dir_inode_operations = {
    .lookup = sysfs_lookup,
    .permission = sysfs_permission,
    .setattr = sysfs_setattr,
    .getattr = sysfs_getattr,
    .setxattr = sysfs_setxattr,
};

}  // namespace zelvo
