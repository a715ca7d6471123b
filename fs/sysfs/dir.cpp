// The /sys tree: directories of kernel objects.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "sysfs.h"

namespace zelvo {

spinlock sysfs_lock;

namespace {

sysfs_dirent root_dirent = {.s_name = "", .s_is_dir = true};

void unlink_dirent(sysfs_dirent* sd) { list_del_init(&sd->s_sibling); }

// Frees a removed directory once its last subdirectory left it; the caller
// holds the lock.
void free_if_orphan(sysfs_dirent* dir) {
  if (dir && dir->s_removed && list_empty(&dir->s_children)) sysfs_free_dirent(dir);
}

}  // namespace

sysfs_dirent* sysfs_root() {
  if (!root_dirent.s_children.next) INIT_LIST_HEAD(&root_dirent.s_children);
  return &root_dirent;
}

sysfs_dirent* sysfs_new_dirent(const char* name, u16 mode, bool is_dir) {
  auto* sd = static_cast<sysfs_dirent*>(kzalloc(sizeof(sysfs_dirent), GFP_KERNEL));
  if (!sd) return nullptr;
  sd->s_name = kstrdup(name, GFP_KERNEL);
  if (!sd->s_name) {
    kfree(sd);
    return nullptr;
  }
  INIT_LIST_HEAD(&sd->s_sibling);
  INIT_LIST_HEAD(&sd->s_children);
  sd->s_mode = mode;
  sd->s_is_dir = is_dir;
  return sd;
}

void sysfs_free_dirent(sysfs_dirent* sd) {
  kfree(sd->s_name);
  kfree(sd);
}

sysfs_dirent* sysfs_find_dirent(sysfs_dirent* dir, const void* ns, const char* name) {
  sysfs_dirent* sd;
  list_for_each_entry(sd, &dir->s_children, s_sibling) {
    if ((!dir->s_ns_type || sd->s_ns == ns) && !strcmp(sd->s_name, name)) return sd;
  }
  return nullptr;
}

int sysfs_link_dirent(sysfs_dirent* dir, sysfs_dirent* sd) {
  if (sysfs_find_dirent(dir, sd->s_ns, sd->s_name)) return -EEXIST;
  sd->s_parent = dir;
  list_add_tail(&sd->s_sibling, &dir->s_children);
  return 0;
}

sysfs_dirent* sysfs_get_dirent(sysfs_dirent* parent, const void* ns, const char* name) {
  spin_lock(&sysfs_lock);
  sysfs_dirent* sd = sysfs_find_dirent(parent ? parent : sysfs_root(), ns, name);
  spin_unlock(&sysfs_lock);
  return sd;
}

int sysfs_create_dir(kobject* kobj) {
  sysfs_dirent* parent_sd = kobj->parent ? kobj->parent->sd : sysfs_root();
  if (!parent_sd) return -ENOENT;
  sysfs_dirent* sd = sysfs_new_dirent(kobject_name(kobj), 0755, true);
  if (!sd) return -ENOMEM;
  const ns_type_operations* child_ops = kobj_child_ns_ops(kobj);
  sd->s_ns_type = child_ops ? child_ops->type : KOBJ_NS_TYPE_NONE;
  if (parent_sd->s_ns_type) sd->s_ns = kobject_namespace(kobj);

  spin_lock(&sysfs_lock);
  int error = sysfs_link_dirent(parent_sd, sd);
  spin_unlock(&sysfs_lock);
  if (error) {
    sysfs_free_dirent(sd);
    return error;
  }
  kobj->sd = sd;
  return 0;
}

void sysfs_remove_dir(kobject* kobj) {
  sysfs_dirent* sd = kobj->sd;
  if (!sd) return;
  kobj->sd = nullptr;

  spin_lock(&sysfs_lock);
  sysfs_dirent* parent = sd->s_parent;
  unlink_dirent(sd);
  free_if_orphan(parent);
  // Files go with the directory; a subdirectory of an object not yet
  // deleted keeps the directory until it is removed itself.
  sysfs_dirent* child;
  sysfs_dirent* next;
  for (child = list_entry(sd->s_children.next, sysfs_dirent, s_sibling); &child->s_sibling != &sd->s_children;
       child = next) {
    next = list_entry(child->s_sibling.next, sysfs_dirent, s_sibling);
    if (child->s_is_dir) continue;
    unlink_dirent(child);
    sysfs_free_dirent(child);
  }
  sd->s_removed = true;
  free_if_orphan(sd);
  spin_unlock(&sysfs_lock);
}

int sysfs_rename_dir(kobject* kobj, const char* new_name) {
  sysfs_dirent* sd = kobj->sd;
  if (!sd) return -ENOENT;
  char* name = kstrdup(new_name, GFP_KERNEL);
  if (!name) return -ENOMEM;

  spin_lock(&sysfs_lock);
  sysfs_dirent* same = sysfs_find_dirent(sd->s_parent, sd->s_ns, new_name);
  const char* old = nullptr;
  if (!same || same == sd) {
    old = sd->s_name;
    sd->s_name = name;
  }
  spin_unlock(&sysfs_lock);
  if (!old) {
    kfree(name);
    return -EEXIST;
  }
  kfree(old);
  return 0;
}

int sysfs_move_dir(kobject* kobj, kobject* new_parent) {
  sysfs_dirent* sd = kobj->sd;
  sysfs_dirent* new_parent_sd = new_parent ? new_parent->sd : sysfs_root();
  if (!sd || !new_parent_sd) return -ENOENT;

  spin_lock(&sysfs_lock);
  int error = 0;
  if (sd->s_parent != new_parent_sd) {
    if (sysfs_find_dirent(new_parent_sd, sd->s_ns, sd->s_name)) {
      error = -EEXIST;
    } else {
      unlink_dirent(sd);
      sysfs_link_dirent(new_parent_sd, sd);
    }
  }
  spin_unlock(&sysfs_lock);
  return error;
}

}  // namespace zelvo
