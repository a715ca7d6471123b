// Kernel objects: their /sys paths, renaming and moving.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Bytes of /a/b/c and its terminator, or 0 when an object on the way up
// has no name.
size_t get_kobj_path_length(kobject* kobj) {
  size_t length = 1;
  for (kobject* parent = kobj; parent; parent = parent->parent) {
    if (!parent->name) return 0;
    length += strlen(parent->name) + 1;
  }
  return length;
}

void fill_kobj_path(kobject* kobj, char* path, size_t length) {
  --length;  // the terminator stays at the end
  for (kobject* parent = kobj; parent; parent = parent->parent) {
    size_t cur = strlen(parent->name);
    length -= cur;
    memcpy(path + length, parent->name, cur);
    path[--length] = '/';
  }
}

// The event variable naming the object's current path, or null.
char* devpath_old_variable(kobject* kobj) {
  char* devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) return nullptr;
  size_t size = strlen(devpath) + 15;
  auto* var = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  if (var) snprintf(var, size, "DEVPATH_OLD=%s", devpath);
  kfree(devpath);
  return var;
}

}  // namespace

char* kobject_get_path(kobject* kobj, gfp_t gfp) {
  size_t len = get_kobj_path_length(kobj);
  if (len == 0) return nullptr;
  auto* path = static_cast<char*>(kzalloc(len, gfp));
  if (!path) return nullptr;
  fill_kobj_path(kobj, path, len);
  return path;
}

int kobject_rename(kobject* kobj, const char* new_name) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  if (!kobj->parent) {
    kobject_put(kobj);
    return -EINVAL;
  }

  int error = -ENOMEM;
  char* envp[2] = {devpath_old_variable(kobj), nullptr};
  char* name = kstrdup(new_name, GFP_KERNEL);
  const char* unused_name = name;
  if (envp[0] && name) {
    error = sysfs_rename_dir(kobj, new_name);
    if (!error) {
      unused_name = kobj->name;
      kobj->name = name;
      kobject_uevent_env(kobj, KOBJ_MOVE, envp);
    }
  }
  kfree(unused_name);
  kfree(envp[0]);
  kobject_put(kobj);
  return error;
}

int kobject_move(kobject* kobj, kobject* new_parent) {
  kobj = kobject_get(kobj);
  if (!kobj) return -EINVAL;
  new_parent = kobject_get(new_parent);
  if (!new_parent && kobj->kset) new_parent = kobject_get(&kobj->kset->kobj);

  int error = -ENOMEM;
  char* envp[2] = {devpath_old_variable(kobj), nullptr};
  if (envp[0]) {
    error = sysfs_move_dir(kobj, new_parent);
    if (!error) {
      kobject* old_parent = kobj->parent;
      kobj->parent = new_parent;
      new_parent = nullptr;  // handed to the object
      kobject_put(old_parent);
      kobject_uevent_env(kobj, KOBJ_MOVE, envp);
    }
  }
  kobject_put(new_parent);
  kobject_put(kobj);
  kfree(envp[0]);
  return error;
}

}  // namespace zelvo
