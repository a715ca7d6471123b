// Devices: their life from initialisation to release, their place in the
// /sys/devices tree (with the glue directories that classes put between a
// parent and its class devices), and the links to their class and number.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"
#include "core_internal.h"

namespace zelvo {

kset* devices_kset;
kobject* dev_kobj;
kobject* sysfs_dev_char_kobj;
kobject* sysfs_dev_block_kobj;
int sysfs_deprecated = 1;
int (*platform_notify)(device* dev);
int (*platform_notify_remove)(device* dev);

namespace {

// An early option: 0 when parsed, else an error (reported as malformed).
int sysfs_deprecated_setup(char* arg) {
  long value;
  if (!arg) return -EINVAL;
  int err = kstrtol(arg, 10, &value);
  if (err) return err;
  sysfs_deprecated = static_cast<int>(value);
  return 0;
}
early_param("sysfs.deprecated", sysfs_deprecated_setup);

kobject* virtual_dir;
struct mutex gdp_mutex;

// A directory named after a class, between a parent device and the
// devices of that class below it.
struct class_dir {
  kobject kobj;
  device_class* class_;
};

void class_dir_release(kobject* kobj) { kfree(container_of(kobj, class_dir, kobj)); }

const ns_type_operations* class_dir_child_ns_type(kobject* kobj) {
  return container_of(kobj, class_dir, kobj)->class_->ns_type;
}

kobject* virtual_device_parent() {
  if (!virtual_dir) virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
  return virtual_dir;
}

bool is_block_deprecated(const device_class* cls) { return cls == &block_class && sysfs_deprecated; }

// The glue directory of the class under parent_kobj, found or made.
kobject* class_glue_dir(device_class* cls, kobject* parent_kobj) {
  mutex_lock(&gdp_mutex);
  kobject* k = nullptr;
  kset* glue = &cls->p->glue_dirs;
  spin_lock(&glue->list_lock);
  kobject* each;
  list_for_each_entry(each, &glue->list, entry) {
    if (each->parent == parent_kobj) {
      k = kobject_get(each);
      break;
    }
  }
  spin_unlock(&glue->list_lock);
  if (k) {
    mutex_unlock(&gdp_mutex);
    return k;
  }
  auto* dir = static_cast<class_dir*>(kzalloc(sizeof(class_dir), GFP_KERNEL));
  if (!dir) {
    mutex_unlock(&gdp_mutex);
    return nullptr;
  }
  dir->class_ = cls;
  kobject_init(&dir->kobj, &class_dir_ktype);
  dir->kobj.kset = glue;
  if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name) < 0) {
    kobject_put(&dir->kobj);
    mutex_unlock(&gdp_mutex);
    return nullptr;
  }
  mutex_unlock(&gdp_mutex);
  return &dir->kobj;
}

}  // namespace

ktype class_dir_ktype = {
    .release = class_dir_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = class_dir_child_ns_type,
    .namespace_tag = nullptr,
};

kobject* get_device_parent(device* dev, device* parent) {
  if (dev->class_) {
    if (is_block_deprecated(dev->class_)) {
      if (parent && parent->class_ == &block_class) return &parent->kobj;
      return &block_class.p->subsys.kobj;
    }
    kobject* parent_kobj;
    if (!parent) {
      parent_kobj = virtual_device_parent();
    } else if (parent->class_ && !dev->class_->ns_type) {
      return &parent->kobj;
    } else {
      parent_kobj = &parent->kobj;
    }
    if (!parent_kobj) return nullptr;
    return class_glue_dir(dev->class_, parent_kobj);
  }
  if (parent) return &parent->kobj;
  if (dev->bus && dev->bus->dev_root) return &dev->bus->dev_root->kobj;
  return nullptr;
}

void cleanup_glue_dir(device* dev, kobject* glue_dir) {
  if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->p->glue_dirs) return;
  mutex_lock(&gdp_mutex);
  kobject_put(glue_dir);
  mutex_unlock(&gdp_mutex);
}

void device_initialize(device* dev) {
  dev->kobj.kset = devices_kset;
  kobject_init(&dev->kobj, &device_ktype);
  INIT_LIST_HEAD(&dev->dma_pools);
  mutex_init(&dev->mutex);
  spin_lock_init(&dev->devres_lock);
  INIT_LIST_HEAD(&dev->devres_head);
  if (!(dev->power.words[1] & DEV_PM_INITIALISED)) {
    dev->power.words[2] = 0;
    dev->power.words[5] = 0;
    dev->power.words[1] |= DEV_PM_INITIALISED;
  }
}

int dev_set_name(device* dev, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int err = kobject_set_name_vargs(&dev->kobj, fmt, args);
  va_end(args);
  return err;
}

namespace {

void klist_children_get(klist_node* n) { get_device(knode_to_dev(n, offsetof(device_private, knode_parent))); }
void klist_children_put(klist_node* n) { put_device(knode_to_dev(n, offsetof(device_private, knode_parent))); }

bool is_partition(const device* dev) { return dev->type == &part_type; }

int device_add_class_symlinks(device* dev) {
  if (!dev->class_) return 0;
  int error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
  if (error) return error;
  if (dev->parent && !is_partition(dev)) {
    error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
    if (error) {
      sysfs_remove_link(&dev->kobj, "subsystem");
      return error;
    }
  }
  if (is_block_deprecated(dev->class_)) return 0;
  error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
  if (error) {
    if (dev->parent && !is_partition(dev)) sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
  }
  return error;
}

void device_remove_class_symlinks(device* dev) {
  if (!dev->class_) return;
  if (dev->parent && !is_partition(dev)) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(&dev->kobj, "subsystem");
  if (!is_block_deprecated(dev->class_)) sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

kobject* device_to_dev_kobj(device* dev) {
  if (dev->class_) return dev->class_->dev_kobj;
  return sysfs_dev_char_kobj;
}

void format_devt(char* buf, size_t n, u32 devt) { snprintf(buf, n, "%u:%u", MAJOR(devt), MINOR(devt)); }

int device_create_sys_dev_entry(device* dev) {
  kobject* kobj = device_to_dev_kobj(dev);
  if (!kobj) return 0;
  char devt_str[16];
  format_devt(devt_str, sizeof(devt_str), dev->devt);
  return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(device* dev) {
  kobject* kobj = device_to_dev_kobj(dev);
  if (!kobj) return;
  char devt_str[16];
  format_devt(devt_str, sizeof(devt_str), dev->devt);
  sysfs_remove_link(kobj, devt_str);
}

// Unwinding of device_add from the attribute step backwards.
void unwind_numbered(device* dev) {
  if (MAJOR(dev->devt)) {
    devtmpfs_delete_node(dev);
    device_remove_sys_dev_entry(dev);
    device_remove_file(dev, &dev_attr_dev);
  }
}

void unwind_directory(device* dev, device* parent, kobject* kobj) {
  device_remove_file(dev, &dev_attr_uevent);
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  kobject_del(&dev->kobj);
  cleanup_glue_dir(dev, kobj);
  put_device(parent);
}

void fail_private(device* dev) {
  kfree(dev->p);
  dev->p = nullptr;
}

// Step 9 of device_add: "dev", the /sys/dev link and the node.
int add_numbered(device* dev) {
  if (!MAJOR(dev->devt)) return 0;
  int error = device_create_file(dev, &dev_attr_dev);
  if (error) return error;
  error = device_create_sys_dev_entry(dev);
  if (error) {
    device_remove_file(dev, &dev_attr_dev);
    return error;
  }
  devtmpfs_create_node(dev);
  return 0;
}

void class_add_device(device* dev) {
  device_class* cls = dev->class_;
  if (!cls) return;
  mutex_lock(&cls->p->mutex);
  klist_add_tail(&dev->knode_class, &cls->p->klist_devices);
  class_interface* intf;
  list_for_each_entry(intf, &cls->p->interfaces, node) {
    if (intf->add_dev) intf->add_dev(dev, intf);
  }
  mutex_unlock(&cls->p->mutex);
}

void class_remove_device(device* dev) {
  device_class* cls = dev->class_;
  if (!cls) return;
  mutex_lock(&cls->p->mutex);
  class_interface* intf;
  list_for_each_entry(intf, &cls->p->interfaces, node) {
    if (intf->remove_dev) intf->remove_dev(dev, intf);
  }
  klist_del(&dev->knode_class);
  mutex_unlock(&cls->p->mutex);
}

}  // namespace

int device_private_init(device* dev) {
  dev->p = static_cast<device_private*>(kzalloc(sizeof(device_private), GFP_KERNEL));
  if (!dev->p) return -ENOMEM;
  dev->p->dev = dev;
  klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
  INIT_LIST_HEAD(&dev->p->deferred_probe);
  return 0;
}

int device_add(device* dev) {
  dev = get_device(dev);
  if (!dev) return -EINVAL;
  if (!dev->p && device_private_init(dev)) {
    put_device(dev);
    return -ENOMEM;
  }
  if (dev->init_name) {
    dev_set_name(dev, "%s", dev->init_name);
    dev->init_name = nullptr;
  }
  if (!dev_name(dev)[0] && dev->bus && dev->bus->dev_name) dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
  // A device needs a name, and its class must be registered to hold it.
  if (!dev_name(dev)[0] || (dev->class_ && !dev->class_->p)) {
    fail_private(dev);
    put_device(dev);
    return -EINVAL;
  }
  device* parent = get_device(dev->parent);
  kobject* kobj = get_device_parent(dev, parent);
  if (kobj) dev->kobj.parent = kobj;

  int error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
  if (error) {
    cleanup_glue_dir(dev, kobj);
    put_device(parent);
    fail_private(dev);
    put_device(dev);
    return error;
  }
  if (platform_notify) platform_notify(dev);
  error = device_create_file(dev, &dev_attr_uevent);
  if (error) goto fail_directory;
  error = add_numbered(dev);
  if (error) goto fail_directory;
  error = device_add_class_symlinks(dev);
  if (error) goto fail_numbered;
  error = device_add_attrs(dev);
  if (error) goto fail_symlinks;
  error = bus_add_device(dev);
  if (error) goto fail_attrs;
  bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
  kobject_uevent(&dev->kobj, KOBJ_ADD);
  bus_probe_device(dev);
  if (parent) klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
  class_add_device(dev);
  put_device(dev);
  return 0;

fail_attrs:
  device_remove_attrs(dev);
fail_symlinks:
  device_remove_class_symlinks(dev);
fail_numbered:
  unwind_numbered(dev);
fail_directory:
  unwind_directory(dev, parent, kobj);
  fail_private(dev);
  put_device(dev);
  return error;
}

int device_register(device* dev) {
  device_initialize(dev);
  return device_add(dev);
}

void device_del(device* dev) {
  // A device whose registration failed (or never ran) is in no list.
  if (!dev->p) return;
  device* parent = dev->parent;
  bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
  if (parent) klist_del(&dev->p->knode_parent);
  if (MAJOR(dev->devt)) {
    devtmpfs_delete_node(dev);
    device_remove_sys_dev_entry(dev);
    device_remove_file(dev, &dev_attr_dev);
  }
  if (dev->class_) {
    device_remove_class_symlinks(dev);
    class_remove_device(dev);
  }
  device_remove_file(dev, &dev_attr_uevent);
  device_remove_attrs(dev);
  bus_remove_device(dev);
  driver_deferred_probe_del(dev);
  if (platform_notify_remove) platform_notify_remove(dev);
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  cleanup_glue_dir(dev, dev->kobj.parent);
  kobject_del(&dev->kobj);
  put_device(parent);
}

void device_unregister(device* dev) {
  device_del(dev);
  put_device(dev);
}

device* get_device(device* dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device* dev) {
  if (dev) kobject_put(&dev->kobj);
}

// The last reference: managed resources go, then the first release found.
void device_release(kobject* kobj) {
  device* dev = kobj_to_dev(kobj);
  device_private* p = dev->p;
  devres_release_all(dev);
  if (dev->release)
    dev->release(dev);
  else if (dev->type && dev->type->release)
    dev->type->release(dev);
  else if (dev->class_ && dev->class_->dev_release)
    dev->class_->dev_release(dev);
  else
    printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
           dev_name(dev));
  kfree(p);
}

int devices_init() {
  devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
  if (!devices_kset) return -ENOMEM;
  dev_kobj = kobject_create_and_add("dev", nullptr);
  if (!dev_kobj) goto dev_kobj_err;
  sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
  if (!sysfs_dev_block_kobj) goto block_kobj_err;
  sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
  if (!sysfs_dev_char_kobj) goto char_kobj_err;
  return 0;
char_kobj_err:
  kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
  kobject_put(dev_kobj);
dev_kobj_err:
  kset_unregister(devices_kset);
  return -ENOMEM;
}

}  // namespace zelvo
