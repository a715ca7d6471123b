// Attribute groups: sets of attribute files created and removed together,
// in the object's directory or a subdirectory named after the group, with
// a hook that hides attributes or adds mode bits to them.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>

#include "sysfs.h"

namespace zelvo {

namespace {

// The named subdirectory of the object's directory, with a reference.
sysfs_dirent* group_dir(kobject* kobj, const char* name) {
  return kobj->sd ? sysfs_get_dirent(kobj->sd, nullptr, name) : nullptr;
}

void remove_files(sysfs_dirent* dir_sd, const attribute_group* grp) {
  for (attribute** attr = grp->attrs; *attr; ++attr) sysfs_hash_and_remove(dir_sd, nullptr, (*attr)->name);
}

// Takes back the files the group's first n attributes made.
void undo_files(sysfs_dirent* dir_sd, const attribute_group* grp, int n) {
  while (--n >= 0) sysfs_undo_own_file(dir_sd, grp->attrs[n]);
}

int create_files(sysfs_dirent* dir_sd, kobject* kobj, const attribute_group* grp, bool update) {
  for (int i = 0; grp->attrs[i]; i++) {
    attribute* attr = grp->attrs[i];
    // An update makes each file afresh, so that a changed answer of the
    // hook adds or removes it.
    if (update) sysfs_hash_and_remove(dir_sd, nullptr, attr->name);
    u16 mode = 0;
    if (grp->is_visible) {
      mode = grp->is_visible(kobj, attr, i);
      if (!mode) continue;
    }
    int error = sysfs_add_file_mode(dir_sd, attr, SYSFS_KOBJ_ATTR, static_cast<u16>(attr->mode | mode));
    if (!error) continue;
    // Only files of this group go: a name that clashed with another file
    // leaves that file alone.
    if (update) remove_files(dir_sd, grp);
    else undo_files(dir_sd, grp, i);
    return error;
  }
  return 0;
}

int internal_create_group(kobject* kobj, bool update, const attribute_group* grp) {
  BUG_ON(!kobj || (!update && !kobj->sd));
  if (update && !kobj->sd) return -EINVAL;
  if (!grp->attrs) {
    WARN(1, "sysfs: attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj), grp->name ? grp->name : "");
    return -EINVAL;
  }
  sysfs_dirent* sd;
  if (grp->name) {
    if (int error = sysfs_create_subdir(kobj, grp->name, &sd)) return error;
  } else {
    sd = kobj->sd;
  }
  sysfs_get(sd);
  int error = create_files(sd, kobj, grp, update);
  if (error && grp->name) sysfs_remove_subdir(sd);
  sysfs_put(sd);
  return error;
}

}  // namespace

int sysfs_create_group(kobject* kobj, const attribute_group* grp) { return internal_create_group(kobj, false, grp); }

int sysfs_update_group(kobject* kobj, const attribute_group* grp) { return internal_create_group(kobj, true, grp); }

void sysfs_remove_group(kobject* kobj, const attribute_group* grp) {
  sysfs_dirent* sd;
  if (grp->name) {
    sd = group_dir(kobj, grp->name);
    if (!sd) {
      printk(KERN_WARNING "sysfs group %p not found for kobject '%s'\n", static_cast<const void*>(grp),
             kobject_name(kobj));
      return;
    }
  } else {
    sd = sysfs_get(kobj->sd);
  }
  remove_files(sd, grp);
  if (grp->name) sysfs_remove_subdir(sd);
  sysfs_put(sd);
}

int sysfs_merge_group(kobject* kobj, const attribute_group* grp) {
  sysfs_dirent* dir_sd = group_dir(kobj, grp->name);
  if (!dir_sd) return -ENOENT;
  int error = 0;
  for (int i = 0; grp->attrs[i]; i++) {
    error = sysfs_add_file(dir_sd, grp->attrs[i], SYSFS_KOBJ_ATTR);
    if (error) {
      undo_files(dir_sd, grp, i);
      break;
    }
  }
  sysfs_put(dir_sd);
  return error;
}

void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp) {
  sysfs_dirent* dir_sd = group_dir(kobj, grp->name);
  if (!dir_sd) return;
  remove_files(dir_sd, grp);
  sysfs_put(dir_sd);
}

int sysfs_add_link_to_group(kobject* kobj, const char* group, kobject* target, const char* link_name) {
  sysfs_dirent* dir_sd = group_dir(kobj, group);
  if (!dir_sd) return -ENOENT;
  int error = sysfs_create_link_sd(dir_sd, target, link_name);
  sysfs_put(dir_sd);
  return error;
}

void sysfs_remove_link_from_group(kobject* kobj, const char* group, const char* link_name) {
  sysfs_dirent* dir_sd = group_dir(kobj, group);
  if (!dir_sd) return;
  sysfs_hash_and_remove(dir_sd, nullptr, link_name);
  sysfs_put(dir_sd);
}

}  // namespace zelvo
