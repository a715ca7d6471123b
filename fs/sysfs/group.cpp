// The /sys tree: groups of attribute files.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>

#include "sysfs.h"

namespace zelvo {

namespace {

// Unlinks and frees a group's files from dir (those before end, when end is
// given), then dir itself when it is the group's own subdirectory.
void remove_files(sysfs_dirent* dir, const attribute_group* grp, attribute** end, bool own_dir) {
  spin_lock(&sysfs_lock);
  for (attribute** attr = grp->attrs; attr != end && *attr; ++attr) {
    sysfs_dirent* sd = sysfs_find_dirent(dir, nullptr, (*attr)->name);
    if (!sd || sd->s_is_dir) continue;
    list_del_init(&sd->s_sibling);
    sysfs_free_dirent(sd);
  }
  if (own_dir) {
    list_del_init(&dir->s_sibling);
    sysfs_free_dirent(dir);
  }
  spin_unlock(&sysfs_lock);
}

int link_new(sysfs_dirent* dir, sysfs_dirent* sd) {
  spin_lock(&sysfs_lock);
  int error = sysfs_link_dirent(dir, sd);
  spin_unlock(&sysfs_lock);
  if (error) sysfs_free_dirent(sd);
  return error;
}

}  // namespace

int sysfs_create_group(kobject* kobj, const attribute_group* grp) {
  if (!kobj->sd) return -EINVAL;
  sysfs_dirent* dir = kobj->sd;
  if (grp->name) {
    sysfs_dirent* sub = sysfs_new_dirent(grp->name, 0755, true);
    if (!sub) return -ENOMEM;
    if (int error = link_new(dir, sub)) return error;
    dir = sub;
  }
  for (attribute** attr = grp->attrs; *attr; ++attr) {
    sysfs_dirent* sd = sysfs_new_dirent((*attr)->name, (*attr)->mode, false);
    int error = -ENOMEM;
    if (sd) {
      sd->s_attr = *attr;
      error = link_new(dir, sd);
    }
    if (error) {
      remove_files(dir, grp, attr, grp->name != nullptr);
      return error;
    }
  }
  return 0;
}

void sysfs_remove_group(kobject* kobj, const attribute_group* grp) {
  if (!kobj->sd) return;
  if (!grp->name) {
    remove_files(kobj->sd, grp, nullptr, false);
    return;
  }
  sysfs_dirent* sub = sysfs_get_dirent(kobj->sd, nullptr, grp->name);
  if (sub && sub->s_is_dir) remove_files(sub, grp, nullptr, true);
}

}  // namespace zelvo
