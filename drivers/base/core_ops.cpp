// Operations on added devices: class devices made and destroyed by number,
// renaming and moving, walking children, root devices, and the shutdown
// walk at restart, halt and power-off.
#include <zelvo/async.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"
#include "core_internal.h"

namespace zelvo {

namespace {

void device_create_release(device* dev) { kfree(dev); }

int match_devt(device* dev, const void* data) { return dev->devt == *static_cast<const u32*>(data); }

}  // namespace

device* device_create_vargs(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt,
                            va_list args) {
  if (!cls || IS_ERR(cls)) return static_cast<device*>(ERR_PTR(-ENODEV));
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) return static_cast<device*>(ERR_PTR(-ENOMEM));
  dev->devt = devt;
  dev->class_ = cls;
  dev->parent = parent;
  dev->release = device_create_release;
  device_initialize(dev);
  int retval = dev_set_drvdata(dev, drvdata);
  if (!retval) retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
  if (!retval) retval = device_add(dev);
  if (retval) {
    put_device(dev);
    return static_cast<device*>(ERR_PTR(retval));
  }
  return dev;
}

device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  device* dev = device_create_vargs(cls, parent, devt, drvdata, fmt, args);
  va_end(args);
  return dev;
}

device* class_find_device_by_devt(device_class* cls, u32 devt) {
  return class_find_device(cls, nullptr, &devt, match_devt);
}

void device_destroy(device_class* cls, u32 devt) {
  device* dev = class_find_device(cls, nullptr, &devt, match_devt);
  if (!dev) return;
  put_device(dev);
  device_unregister(dev);
}

int device_rename(device* dev, const char* new_name) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  char* old_name = kstrdup(dev_name(dev), GFP_KERNEL);
  int error = -ENOMEM;
  if (old_name) {
    error = 0;
    if (dev->class_)
      error = sysfs_rename_link(&dev->class_->p->subsys.kobj, &dev->kobj, old_name, new_name);
    if (!error) error = kobject_rename(&dev->kobj, new_name);
  }
  put_device(dev);
  kfree(old_name);
  return error;
}

int device_move(device* dev, device* new_parent) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  new_parent = get_device(new_parent);
  kobject* old_parent_kobj = dev->kobj.parent;
  kobject* new_parent_kobj = get_device_parent(dev, new_parent);
  int error = kobject_move(&dev->kobj, new_parent_kobj);
  if (error) {
    cleanup_glue_dir(dev, new_parent_kobj);
    put_device(new_parent);
    put_device(dev);
    return error;
  }
  device* old_parent = dev->parent;
  if (old_parent) klist_remove(&dev->p->knode_parent);
  dev->parent = new_parent;
  if (new_parent) klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
  if (dev->class_) {
    if (old_parent) sysfs_remove_link(&dev->kobj, "device");
    if (new_parent) error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    if (error) {
      // Back where it was: with no former parent, at the top of the tree.
      if (old_parent) sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
      if (new_parent) klist_remove(&dev->p->knode_parent);
      dev->parent = old_parent;
      if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr) && old_parent)
        klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
      cleanup_glue_dir(dev, new_parent_kobj);
      put_device(new_parent);
      put_device(dev);
      return error;
    }
  }
  // The device held its old class glue directory as it holds the new one:
  // without this reference dropped, an emptied glue directory would stay
  // in sysfs for good.
  cleanup_glue_dir(dev, old_parent_kobj);
  put_device(old_parent);
  put_device(dev);
  return 0;
}

namespace {
device* next_child(klist_iter* i) {
  klist_node* n = klist_next(i);
  return n ? knode_to_dev(n, offsetof(device_private, knode_parent)) : nullptr;
}
}  // namespace

int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data)) {
  if (!parent || !parent->p) return 0;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  int error = 0;
  for (device* child; !error && (child = next_child(&i));) error = fn(child, data);
  klist_iter_exit(&i);
  return error;
}

device* device_find_child(device* parent, void* data, int (*match)(device* dev, void* data)) {
  if (!parent || !parent->p) return nullptr;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  device* child;
  while ((child = next_child(&i)) && !match(child, data)) {
  }
  if (child) get_device(child);
  klist_iter_exit(&i);
  return child;
}

// ---- Root devices ------------------------------------------------------------------

namespace {

struct root_device {
  device dev;
  module* owner;
};

void root_device_release(device* dev) { kfree(container_of(dev, root_device, dev)); }

}  // namespace

device* __root_device_register(const char* name, module* owner) {
  auto* root = static_cast<root_device*>(kzalloc(sizeof(root_device), GFP_KERNEL));
  if (!root) return static_cast<device*>(ERR_PTR(-ENOMEM));
  int err = dev_set_name(&root->dev, "%s", name);
  if (err) {
    kfree(root);
    return static_cast<device*>(ERR_PTR(err));
  }
  root->dev.release = root_device_release;
  err = device_register(&root->dev);
  if (err) {
    put_device(&root->dev);
    return static_cast<device*>(ERR_PTR(err));
  }
  if (owner) {
    err = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
    if (err) {
      device_unregister(&root->dev);
      return static_cast<device*>(ERR_PTR(err));
    }
    root->owner = owner;
  }
  return &root->dev;
}

void root_device_unregister(device* dev) {
  root_device* root = container_of(dev, root_device, dev);
  if (root->owner) sysfs_remove_link(&root->dev.kobj, "module");
  device_unregister(dev);
}

// ---- Shutdown ----------------------------------------------------------------------

void device_shutdown() {
  if (!devices_kset) return;
  spin_lock(&devices_kset->list_lock);
  while (!list_empty(&devices_kset->list)) {
    device* dev = kobj_to_dev(list_entry(devices_kset->list.prev, kobject, entry));
    device* parent = get_device(dev->parent);
    get_device(dev);
    list_del_init(&dev->kobj.entry);
    spin_unlock(&devices_kset->list_lock);
    if (parent) device_lock(parent);
    device_lock(dev);
    if (dev->bus && dev->bus->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->bus->shutdown(dev);
    } else if (dev->driver && dev->driver->shutdown) {
      if (initcall_debug) dev_info(dev, "shutdown\n");
      dev->driver->shutdown(dev);
    }
    device_unlock(dev);
    if (parent) device_unlock(parent);
    put_device(dev);
    put_device(parent);
    spin_lock(&devices_kset->list_lock);
  }
  spin_unlock(&devices_kset->list_lock);
  async_synchronize_full();
}

}  // namespace zelvo
