// Kernel objects: initialisation, naming, adding to /sys, references,
// release and deletion.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "kobject_internal.h"

namespace zelvo {

void kobject_init_internal(kobject* kobj) {
  kref_init(&kobj->kref);
  INIT_LIST_HEAD(&kobj->entry);
  kobj->state_in_sysfs = 0;
  kobj->state_add_uevent_sent = 0;
  kobj->state_remove_uevent_sent = 0;
  kobj->state_initialized = 1;
}

namespace {

void kobj_kset_join(kobject* kobj) {
  kset* k = kobj->kset;
  kobject_get(&k->kobj);
  spin_lock(&k->list_lock);
  list_add_tail(&kobj->entry, &k->list);
  spin_unlock(&k->list_lock);
}

// Leaves the kset's list; an object not on it (never joined, or already
// gone) holds no membership reference to drop.
void kobj_kset_leave(kobject* kobj) {
  kset* k = kobj->kset;
  if (!k) return;
  spin_lock(&k->list_lock);
  bool member = !list_empty(&kobj->entry);
  if (member) list_del_init(&kobj->entry);
  spin_unlock(&k->list_lock);
  if (member) kobject_put(&k->kobj);
}

int populate_dir(kobject* kobj) {
  ktype* t = kobj->ktype;
  if (!t || !t->default_attrs) return 0;
  for (attribute** attr = t->default_attrs; *attr; ++attr) {
    int error = sysfs_create_file(kobj, *attr);
    if (error) return error;
  }
  return 0;
}

int create_dir(kobject* kobj) {
  int error = sysfs_create_dir(kobj);
  if (error) return error;
  error = populate_dir(kobj);
  if (error) sysfs_remove_dir(kobj);
  return error;
}

void report_add_failure(kobject* kobj, kobject* parent, int error) {
  if (error == -EEXIST)
    WARN(1,
         "%s failed for %s with -EEXIST, don't try to register things with the same name in the same "
         "directory.\n",
         "kobject_add_internal", kobject_name(kobj));
  else
    WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj), error,
         parent ? kobject_name(parent) : "'none'");
}

}  // namespace

int kobject_add_internal(kobject* kobj) {
  if (!kobj) return -ENOENT;
  if (!kobj->name || !kobj->name[0]) {
    WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
    return -EINVAL;
  }

  kobject* parent = kobject_get(kobj->parent);
  if (kobj->kset) {
    if (!parent) parent = kobject_get(&kobj->kset->kobj);
    kobj_kset_join(kobj);
    kobj->parent = parent;
  }

  int error = create_dir(kobj);
  if (error) {
    kobj_kset_leave(kobj);
    // Reported before the parent reference goes, which may free the parent.
    report_add_failure(kobj, parent, error);
    kobject_put(parent);
    kobj->parent = nullptr;
    return error;
  }
  kobj->state_in_sysfs = 1;
  return 0;
}

namespace {

int kobject_add_varg(kobject* kobj, kobject* parent, const char* fmt, va_list args) {
  int retval = kobject_set_name_vargs(kobj, fmt, args);
  if (retval) {
    printk(KERN_ERR "kobject: can not set name properly!\n");
    return retval;
  }
  kobj->parent = parent;
  return kobject_add_internal(kobj);
}

// The last reference is gone: owe the "remove" event, leave /sys, let the
// type free the owner, then free the name.
void kobject_cleanup(kobject* kobj) {
  ktype* t = kobj->ktype;
  const char* name = kobj->name;
  if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) kobject_uevent(kobj, KOBJ_REMOVE);
  if (kobj->state_in_sysfs) kobject_del(kobj);
  if (t && t->release) t->release(kobj);
  kfree(name);
}

void kobject_release(kref* k) { kobject_cleanup(container_of(k, kobject, kref)); }

}  // namespace

void kobject_init(kobject* kobj, ktype* t) {
  const char* err;
  if (!kobj) {
    err = "invalid kobject pointer!";
  } else if (!t) {
    err = "must have a ktype to be initialized properly!\n";
  } else {
    if (kobj->state_initialized)
      printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
             kobj);
    kobject_init_internal(kobj);
    kobj->ktype = t;
    return;
  }
  printk(KERN_ERR "kobject (%p): %s\n", kobj, err);
}

int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list args) {
  // Without a format the current name stands (or the object stays nameless).
  if (!fmt) return 0;
  const char* old = kobj->name;
  char* name = kvasprintf(GFP_KERNEL, fmt, args);
  kobj->name = name;
  // The old name goes in every case: on failure the object is nameless.
  kfree(old);
  if (!name) return -ENOMEM;
  for (char* p = name; (p = strchr(p, '/')); ++p) *p = '!';
  return 0;
}

int kobject_set_name(kobject* kobj, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int retval = kobject_set_name_vargs(kobj, fmt, args);
  va_end(args);
  return retval;
}

int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) {
  if (!kobj) return -EINVAL;
  if (!kobj->state_initialized) {
    printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
           kobject_name(kobj), kobj);
    return -EINVAL;
  }
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

int kobject_init_and_add(kobject* kobj, ktype* t, kobject* parent, const char* fmt, ...) {
  kobject_init(kobj, t);
  va_list args;
  va_start(args, fmt);
  int retval = kobject_add_varg(kobj, parent, fmt, args);
  va_end(args);
  return retval;
}

kobject* kobject_create_and_add(const char* name, kobject* parent) {
  auto* kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  if (!kobj) return nullptr;
  kobject_init(kobj, &dynamic_kobj_ktype);
  int retval = kobject_add(kobj, parent, "%s", name);
  if (retval) {
    printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
    kobject_put(kobj);
    return nullptr;
  }
  return kobj;
}

kobject* kobject_get(kobject* kobj) {
  if (kobj) kref_get(&kobj->kref);
  return kobj;
}

void kobject_put(kobject* kobj) {
  if (!kobj) return;
  if (!kobj->state_initialized)
    WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n", kobject_name(kobj),
         kobj);
  kref_put(&kobj->kref, kobject_release);
}

void kobject_del(kobject* kobj) {
  if (!kobj) return;
  sysfs_remove_dir(kobj);
  kobj->state_in_sysfs = 0;
  kobj_kset_leave(kobj);
  kobject_put(kobj->parent);
  kobj->parent = nullptr;
}

}  // namespace zelvo
