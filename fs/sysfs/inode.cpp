// sysfs inodes: made from nodes on first use and dropped on last, with the
// attribute changes of user programs kept in the nodes so that they
// survive the inodes.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/namei.h>
#include <zelvo/panic.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "sysfs.h"

namespace zelvo {

namespace {

backing_dev_info sysfs_backing_dev_info = {
    .name = "sysfs",
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};

// The page-cache library operations come with the page cache; sysfs files
// are read and written through their own file operations meanwhile.
const address_space_operations sysfs_aops = {};

sysfs_saved_attrs* sysfs_init_inode_attrs(sysfs_dirent* sd) {
  auto* attrs = static_cast<sysfs_saved_attrs*>(kzalloc(sizeof(sysfs_saved_attrs), GFP_KERNEL));
  if (!attrs) return nullptr;
  iattr* ia = &attrs->ia_iattr;
  ia->ia_mode = sd->s_mode;
  ia->ia_uid = GLOBAL_ROOT_UID;
  ia->ia_gid = GLOBAL_ROOT_GID;
  ia->ia_atime = ia->ia_mtime = ia->ia_ctime = current_kernel_time();
  sd->s_iattr = attrs;
  return attrs;
}

void sysfs_refresh_inode(sysfs_dirent* sd, inode* inode) {
  inode->i_mode = sd->s_mode;
  if (sysfs_saved_attrs* attrs = sd->s_iattr) {
    const iattr* ia = &attrs->ia_iattr;
    inode->i_uid = ia->ia_uid;
    inode->i_gid = ia->ia_gid;
    inode->i_atime = ia->ia_atime;
    inode->i_mtime = ia->ia_mtime;
    inode->i_ctime = ia->ia_ctime;
  }
  if (sysfs_type(sd) == SYSFS_DIR) set_nlink(inode, sd->s_dir.subdirs + 2);
}

void sysfs_init_inode(sysfs_dirent* sd, inode* inode) {
  inode->i_private = sysfs_get(sd);
  inode->i_mapping->a_ops = &sysfs_aops;
  inode->i_mapping->bdi = &sysfs_backing_dev_info;
  inode->i_op = &sysfs_inode_operations;
  inode->i_mode = sd->s_mode;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
  sysfs_refresh_inode(sd, inode);
  switch (sysfs_type(sd)) {
    case SYSFS_DIR:
      inode->i_op = &sysfs_dir_inode_operations;
      inode->i_fop = &sysfs_dir_operations;
      break;
    case SYSFS_KOBJ_ATTR:
      inode->i_size = SYSFS_PAGE_SIZE;
      inode->i_fop = &sysfs_file_operations;
      break;
    case SYSFS_KOBJ_BIN_ATTR:
      inode->i_size = sd->s_bin_attr.bin_attr->size;
      inode->i_fop = &bin_fops;
      break;
    case SYSFS_KOBJ_LINK:
      inode->i_op = &sysfs_symlink_inode_operations;
      break;
    default:
      BUG();
  }
  unlock_new_inode(inode);
}

}  // namespace

const inode_operations sysfs_inode_operations = {
    .permission = sysfs_permission,
    .setattr = sysfs_setattr,
    .getattr = sysfs_getattr,
    .setxattr = sysfs_setxattr,
};

int sysfs_inode_init() { return bdi_init(&sysfs_backing_dev_info); }

inode* sysfs_get_inode(super_block* sb, sysfs_dirent* sd) {
  inode* inode = iget_locked(sb, sd->s_ino);
  if (inode && (inode->i_state & I_NEW)) sysfs_init_inode(sd, inode);
  return inode;
}

void sysfs_evict_inode(inode* inode) {
  clear_inode(inode);
  sysfs_put(static_cast<sysfs_dirent*>(inode->i_private));
}

int sysfs_sd_setattr(sysfs_dirent* sd, iattr* iattr) {
  sysfs_saved_attrs* attrs = sd->s_iattr ? sd->s_iattr : sysfs_init_inode_attrs(sd);
  if (!attrs) return -ENOMEM;
  ::zelvo::iattr* saved = &attrs->ia_iattr;
  u32 valid = iattr->ia_valid;
  if (valid & ATTR_UID) saved->ia_uid = iattr->ia_uid;
  if (valid & ATTR_GID) saved->ia_gid = iattr->ia_gid;
  if (valid & ATTR_ATIME) saved->ia_atime = iattr->ia_atime;
  if (valid & ATTR_MTIME) saved->ia_mtime = iattr->ia_mtime;
  if (valid & ATTR_CTIME) saved->ia_ctime = iattr->ia_ctime;
  if (valid & ATTR_MODE) saved->ia_mode = sd->s_mode = iattr->ia_mode;
  return 0;
}

int sysfs_permission(inode* inode, int mask) {
  if (mask & MAY_NOT_BLOCK) return -ECHILD;
  auto* sd = static_cast<sysfs_dirent*>(inode->i_private);
  mutex_lock(&sysfs_mutex);
  sysfs_refresh_inode(sd, inode);
  mutex_unlock(&sysfs_mutex);
  return generic_permission(inode, mask);
}

int sysfs_setattr(dentry* d, iattr* iattr) {
  auto* sd = static_cast<sysfs_dirent*>(d->d_fsdata);
  if (!sd) return -EINVAL;
  inode* inode = d->d_inode;
  mutex_guard guard(&sysfs_mutex);
  int error = inode_change_ok(inode, iattr);
  if (!error) error = sysfs_sd_setattr(sd, iattr);
  if (!error) setattr_copy(inode, iattr);
  return error;
}

int sysfs_getattr(vfsmount*, dentry* d, kstat* stat) {
  auto* sd = static_cast<sysfs_dirent*>(d->d_fsdata);
  inode* inode = d->d_inode;
  mutex_lock(&sysfs_mutex);
  sysfs_refresh_inode(sd, inode);
  mutex_unlock(&sysfs_mutex);
  generic_fillattr(inode, stat);
  return 0;
}

int sysfs_setxattr(dentry* d, const char* name, const void*, size_t, int) {
  if (!d->d_fsdata) return -EINVAL;
  // No security module is present to take "security." attributes.
  if (!strncmp(name, "security.", 9)) return -EOPNOTSUPP;
  return -EINVAL;
}

}  // namespace zelvo
