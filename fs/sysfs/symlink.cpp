// Symbolic links between object directories. A link holds its target node;
// its text is the relative path from the link's directory to the target,
// made afresh at each follow.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/namei.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "sysfs.h"

namespace zelvo {

namespace {

// The target object's directory with a reference, or null.
sysfs_dirent* target_dir(kobject* target) {
  spin_lock(&sysfs_assoc_lock);
  sysfs_dirent* sd = sysfs_get(target->sd);
  spin_unlock(&sysfs_assoc_lock);
  return sd;
}

int sysfs_do_create_link_sd(sysfs_dirent* parent_sd, kobject* target, const char* name, bool warn) {
  BUG_ON(!name || !parent_sd);
  sysfs_dirent* target_sd = target_dir(target);
  if (!target_sd) return -ENOENT;
  sysfs_dirent* sd = sysfs_new_dirent(name, S_IFLNK | 0777, SYSFS_KOBJ_LINK);
  if (!sd) {
    sysfs_put(target_sd);
    return -ENOMEM;
  }
  int ns_type = sysfs_ns_type(parent_sd);
  if (ns_type) sd->s_ns = kobject_namespace(target);
  sd->s_symlink.target_sd = target_sd;  // dropped with the link

  sysfs_addrm_txn txn;
  sysfs_addrm_start(&txn, parent_sd);
  int error;
  if (ns_type && sysfs_ns_type(target_sd->s_parent) != ns_type) {
    printk(KERN_WARNING "sysfs: symlink across ns_types %s/%s -> %s/%s\n", parent_sd->s_name, sd->s_name,
           target_sd->s_parent->s_name, target_sd->s_name);
    error = -EINVAL;
  } else {
    error = warn ? sysfs_add_one(&txn, sd) : __sysfs_add_one(&txn, sd);
  }
  sysfs_addrm_finish(&txn);
  if (error) sysfs_put(sd);
  return error;
}

int sysfs_do_create_link(kobject* kobj, kobject* target, const char* name, bool warn) {
  sysfs_dirent* parent_sd = kobj ? kobj->sd : &sysfs_root;
  if (!parent_sd) return -EFAULT;
  return sysfs_do_create_link_sd(parent_sd, target, name, warn);
}

bool is_ancestor(const sysfs_dirent* base, const sysfs_dirent* target) {
  for (const sysfs_dirent* sd = target->s_parent; sd && sd->s_parent; sd = sd->s_parent)
    if (sd == base) return true;
  return false;
}

// Writes the path from directory parent_sd to target_sd into path (one
// page): "../" up to the nearest common ancestor, then down by name.
int sysfs_get_target_path(sysfs_dirent* parent_sd, sysfs_dirent* target_sd, char* path) {
  char* s = path;
  sysfs_dirent* base = parent_sd;
  while (base->s_parent) {
    if (is_ancestor(base, target_sd)) break;
    if (s - path + 3 >= static_cast<ptrdiff_t>(PATH_MAX)) return -ENAMETOOLONG;
    memcpy(s, "../", 3);
    s += 3;
    base = base->s_parent;
  }

  size_t len = 0;
  for (sysfs_dirent* sd = target_sd; sd->s_parent && sd != base; sd = sd->s_parent) len += strlen(sd->s_name) + 1;
  if (len < 2) return -EINVAL;
  len--;
  if (static_cast<size_t>(s - path) + len >= PATH_MAX) return -ENAMETOOLONG;

  for (sysfs_dirent* sd = target_sd; sd->s_parent && sd != base; sd = sd->s_parent) {
    size_t slen = strlen(sd->s_name);
    len -= slen;
    memcpy(s + len, sd->s_name, slen);
    if (len) s[--len] = '/';
  }
  return 0;
}

}  // namespace

int sysfs_create_link_sd(sysfs_dirent* sd, kobject* target, const char* name) {
  return sysfs_do_create_link_sd(sd, target, name, true);
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name) {
  return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name) {
  return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject* kobj, kobject* target, const char* name) {
  const void* ns = nullptr;
  spin_lock(&sysfs_assoc_lock);
  if (target->sd && kobj->sd && sysfs_ns_type(kobj->sd)) ns = target->sd->s_ns;
  spin_unlock(&sysfs_assoc_lock);
  sysfs_hash_and_remove(kobj->sd, ns, name);
}

void sysfs_remove_link(kobject* kobj, const char* name) {
  sysfs_dirent* parent_sd = kobj ? kobj->sd : &sysfs_root;
  sysfs_hash_and_remove(parent_sd, nullptr, name);
}

int sysfs_rename_link(kobject* kobj, kobject* target, const char* old, const char* new_name) {
  sysfs_dirent* parent_sd = kobj && kobj->sd ? kobj->sd : &sysfs_root;
  const void* old_ns = target->sd ? target->sd->s_ns : nullptr;
  sysfs_dirent* sd = sysfs_get_dirent(parent_sd, old_ns, old);
  if (!sd) return -ENOENT;
  int result = -EINVAL;
  if (sysfs_type(sd) == SYSFS_KOBJ_LINK && sd->s_symlink.target_sd->s_dir.kobj == target) {
    const void* new_ns = sysfs_ns_type(parent_sd) ? kobject_namespace(target) : nullptr;
    result = sysfs_rename(sd, parent_sd, new_ns, new_name);
  }
  sysfs_put(sd);
  return result;
}

void* sysfs_follow_link(dentry* d, nameidata* nd) {
  auto* page = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
  int error = -ENOMEM;
  if (page) {
    auto* sd = static_cast<sysfs_dirent*>(d->d_fsdata);
    mutex_lock(&sysfs_mutex);
    error = sysfs_get_target_path(sd->s_parent, sd->s_symlink.target_sd, page);
    mutex_unlock(&sysfs_mutex);
  }
  if (error) {
    kfree(page);
    nd_set_link(nd, static_cast<char*>(ERR_PTR(error)));
  } else {
    nd_set_link(nd, page);
  }
  return nullptr;
}

void sysfs_put_link(dentry*, nameidata* nd, void*) {
  char* page = nd_get_link(nd);
  if (!IS_ERR(page)) kfree(page);
}

const inode_operations sysfs_symlink_inode_operations = {
    .follow_link = sysfs_follow_link,
    .permission = sysfs_permission,
    .readlink = generic_readlink,
    .put_link = sysfs_put_link,
    .setattr = sysfs_setattr,
    .getattr = sysfs_getattr,
    .setxattr = sysfs_setxattr,
};

}  // namespace zelvo
