// The sysfs side of a device: its kobject type and uevent variables, the
// "uevent" and "dev" files, the attribute files of its class, type and
// groups, and the node name that devtmpfs and the uevents report.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"
#include "core_internal.h"

namespace zelvo {

namespace {

device_attribute* to_dev_attr(attribute* attr) { return container_of(attr, device_attribute, attr); }

ssize_t dev_attr_show(kobject* kobj, attribute* attr, char* buf) {
  device_attribute* dev_attr = to_dev_attr(attr);
  if (!dev_attr->show) return -EIO;
  ssize_t ret = dev_attr->show(kobj_to_dev(kobj), dev_attr, buf);
  if (ret >= static_cast<ssize_t>(PAGE_SIZE)) printk("dev_attr_show: %pF returned bad count\n", reinterpret_cast<void*>(dev_attr->show));
  return ret;
}

ssize_t dev_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  device_attribute* dev_attr = to_dev_attr(attr);
  if (!dev_attr->store) return -EIO;
  return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store, nullptr};

const void* device_namespace(kobject* kobj) {
  device* dev = kobj_to_dev(kobj);
  if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_) return dev->class_->namespace_(dev);
  return nullptr;
}

int dev_uevent_filter(kset*, kobject* kobj) {
  if (kobj->ktype != &device_ktype) return 0;
  device* dev = kobj_to_dev(kobj);
  return dev->bus || dev->class_;
}

const char* dev_uevent_name(kset*, kobject* kobj) {
  device* dev = kobj_to_dev(kobj);
  if (dev->bus) return dev->bus->name;
  if (dev->class_) return dev->class_->name;
  return nullptr;
}

int dev_uevent(kset*, kobject* kobj, uevent_env* env) {
  device* dev = kobj_to_dev(kobj);
  if (MAJOR(dev->devt)) {
    add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
    add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
    u16 mode = 0;
    const char* tmp = nullptr;
    const char* name = device_get_devnode(dev, &mode, &tmp);
    if (name) {
      add_uevent_var(env, "DEVNAME=%s", name);
      kfree(tmp);
      if (mode) add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
    }
  }
  if (dev->type && dev->type->name) add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
  if (dev->driver) add_uevent_var(env, "DRIVER=%s", dev->driver->name);
  int retval = 0;
  if (dev->bus && dev->bus->uevent) retval = dev->bus->uevent(dev, env);
  if (dev->class_ && dev->class_->dev_uevent) retval = dev->class_->dev_uevent(dev, env);
  if (dev->type && dev->type->uevent) retval = dev->type->uevent(dev, env);
  return retval;
}

long show_uevent(device* dev, device_attribute*, char* buf) {
  kobject* top = &dev->kobj;
  while (!top->kset && top->parent) top = top->parent;
  if (!top->kset) return 0;
  kset* k = top->kset;
  if (!k->uevent_ops || !k->uevent_ops->uevent) return 0;
  if (k->uevent_ops->filter && !k->uevent_ops->filter(k, &dev->kobj)) return 0;
  auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
  if (!env) return -ENOMEM;
  long count = 0;
  if (k->uevent_ops->uevent(k, &dev->kobj, env) == 0) {
    for (int i = 0; i < env->envp_idx; i++) {
      int n = scnprintf(buf + count, PAGE_SIZE - static_cast<size_t>(count), "%s\n", env->envp[i]);
      count += n;
    }
  }
  kfree(env);
  return count;
}

// An action name sends that event; anything else is refused.
long store_uevent(device* dev, device_attribute*, const char* buf, size_t count) {
  kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) {
    kobject_uevent(&dev->kobj, action);
    return static_cast<long>(count);
  }
  dev_err(dev, "uevent: unknown action-string\n");
  return -EINVAL;
}

long show_dev(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

int create_attr_table(device* dev, const device_attribute* attrs) {
  if (!attrs) return 0;
  for (int i = 0; attrs[i].attr.name; i++) {
    int error = device_create_file(dev, &attrs[i]);
    if (error) {
      while (--i >= 0) device_remove_file(dev, &attrs[i]);
      return error;
    }
  }
  return 0;
}

void remove_attr_table(device* dev, const device_attribute* attrs) {
  if (!attrs) return;
  for (int i = 0; attrs[i].attr.name; i++) device_remove_file(dev, &attrs[i]);
}

int create_bin_table(device* dev, const bin_attribute* attrs) {
  if (!attrs) return 0;
  for (int i = 0; attrs[i].attr.name; i++) {
    int error = device_create_bin_file(dev, &attrs[i]);
    if (error) {
      while (--i >= 0) device_remove_bin_file(dev, &attrs[i]);
      return error;
    }
  }
  return 0;
}

void remove_bin_table(device* dev, const bin_attribute* attrs) {
  if (!attrs) return;
  for (int i = 0; attrs[i].attr.name; i++) device_remove_bin_file(dev, &attrs[i]);
}

}  // namespace

ktype device_ktype = {
    .release = device_release,
    .sysfs_ops = &dev_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = device_namespace,
};

const uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

device_attribute dev_attr_uevent = {{"uevent", 0644}, show_uevent, store_uevent};
device_attribute dev_attr_dev = {{"dev", 0444}, show_dev, nullptr};

int device_add_groups(device* dev, const attribute_group** groups) {
  if (!groups) return 0;
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_create_group(&dev->kobj, groups[i]);
    if (error) {
      while (--i >= 0) sysfs_remove_group(&dev->kobj, groups[i]);
      return error;
    }
  }
  return 0;
}

void device_remove_groups(device* dev, const attribute_group** groups) {
  if (!groups) return;
  for (int i = 0; groups[i]; i++) sysfs_remove_group(&dev->kobj, groups[i]);
}

int device_add_attrs(device* dev) {
  device_class* cls = dev->class_;
  const device_type* type = dev->type;
  int error = 0;
  if (cls) {
    error = create_attr_table(dev, cls->dev_attrs);
    if (error) return error;
    error = create_bin_table(dev, cls->dev_bin_attrs);
    if (error) goto err_remove_class_attrs;
  }
  if (type) {
    error = device_add_groups(dev, type->groups);
    if (error) goto err_remove_class_bin_attrs;
  }
  error = device_add_groups(dev, dev->groups);
  if (error) goto err_remove_type_groups;
  return 0;
err_remove_type_groups:
  if (type) device_remove_groups(dev, type->groups);
err_remove_class_bin_attrs:
  if (cls) remove_bin_table(dev, cls->dev_bin_attrs);
err_remove_class_attrs:
  if (cls) remove_attr_table(dev, cls->dev_attrs);
  return error;
}

void device_remove_attrs(device* dev) {
  device_remove_groups(dev, dev->groups);
  if (dev->type) device_remove_groups(dev, dev->type->groups);
  if (dev->class_) {
    remove_attr_table(dev, dev->class_->dev_attrs);
    remove_bin_table(dev, dev->class_->dev_bin_attrs);
  }
}

int device_create_file(device* dev, const device_attribute* attr) {
  if (!dev) return 0;
  // A device that is not in sysfs has no directory for the file.
  if (!dev->kobj.sd) return -ENODEV;
  return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device* dev, const device_attribute* attr) {
  if (dev) sysfs_remove_file(&dev->kobj, &attr->attr);
}

int device_create_bin_file(device* dev, const bin_attribute* attr) {
  if (!dev) return -EINVAL;
  if (!dev->kobj.sd) return -ENODEV;
  return sysfs_create_bin_file(&dev->kobj, const_cast<bin_attribute*>(attr));
}

void device_remove_bin_file(device* dev, const bin_attribute* attr) {
  if (dev) sysfs_remove_bin_file(&dev->kobj, const_cast<bin_attribute*>(attr));
}

namespace {
void run_device_callback(void* data) {
  auto* cb = static_cast<void**>(data);
  auto func = reinterpret_cast<void (*)(device*)>(cb[0]);
  func(static_cast<device*>(cb[1]));
  kfree(cb);
}
}  // namespace

int device_schedule_callback_owner(device* dev, void (*func)(device* dev), module* owner) {
  auto* cb = static_cast<void**>(kmalloc(2 * sizeof(void*), GFP_KERNEL));
  if (!cb) return -ENOMEM;
  cb[0] = reinterpret_cast<void*>(func);
  cb[1] = dev;
  int err = sysfs_schedule_callback(&dev->kobj, run_device_callback, cb, owner);
  if (err) kfree(cb);
  return err;
}

device_attribute* device_find_attribute(device* dev, const char* name) {
  if (!dev || !dev->kobj.sd) return nullptr;
  sysfs_dirent* sd = sysfs_get_dirent(dev->kobj.sd, nullptr, name);
  if (!sd) return nullptr;
  device_attribute* found = nullptr;
  if (sysfs_type(sd) == SYSFS_KOBJ_ATTR) found = to_dev_attr(const_cast<attribute*>(sd->s_attr.attr));
  sysfs_put(sd);
  return found;
}

const char* device_get_devnode(device* dev, u16* mode, const char** tmp) {
  *tmp = nullptr;
  if (dev->type && dev->type->devnode) {
    char* name = dev->type->devnode(dev, mode);
    if (name) return *tmp = name;
  }
  if (dev->class_ && dev->class_->devnode) {
    char* name = dev->class_->devnode(dev, mode);
    if (name) return *tmp = name;
  }
  const char* name = dev_name(dev);
  if (!strchr(name, '!')) return name;
  char* copy = kstrdup(name, GFP_KERNEL);
  if (!copy) return nullptr;
  for (char* s = copy; (s = strchr(s, '!'));) *s = '/';
  return *tmp = copy;
}

// ---- Attributes over a variable ---------------------------------------------------

namespace {
void* ext_var(device_attribute* attr) { return container_of(attr, device_ext_attribute, attr)->var; }
}  // namespace

long device_show_ulong(device*, device_attribute* attr, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%lx\n", *static_cast<unsigned long*>(ext_var(attr)));
}

long device_store_ulong(device*, device_attribute* attr, const char* buf, size_t count) {
  char* end;
  unsigned long value = simple_strtoul(buf, &end, 0);
  if (end == buf) return -EINVAL;
  *static_cast<unsigned long*>(ext_var(attr)) = value;
  return static_cast<long>(count);
}

long device_show_int(device*, device_attribute* attr, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<int*>(ext_var(attr)));
}

long device_store_int(device*, device_attribute* attr, const char* buf, size_t count) {
  char* end;
  long value = simple_strtol(buf, &end, 0);
  if (end == buf) return -EINVAL;
  *static_cast<int*>(ext_var(attr)) = static_cast<int>(value);
  return static_cast<long>(count);
}

long device_show_bool(device*, device_attribute* attr, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<bool*>(ext_var(attr)));
}

long device_store_bool(device*, device_attribute* attr, const char* buf, size_t count) {
  if (strtobool(buf, static_cast<bool*>(ext_var(attr))) < 0) return -EINVAL;
  return static_cast<long>(count);
}

}  // namespace zelvo
