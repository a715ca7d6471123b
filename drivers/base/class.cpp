// Device classes: the directory /sys/class/<name> with a link to each
// device of the class, the class's device list with its walkers, class
// interfaces that hear of every device, and bare compatibility
// directories.
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

kset* class_kset;

namespace {

class_attribute* to_class_attr(attribute* a) { return container_of(a, class_attribute, attr); }

ssize_t class_attr_show(kobject* kobj, attribute* attr, char* buf) {
  class_attribute* a = to_class_attr(attr);
  return a->show ? a->show(to_subsys_private(kobj)->class_, a, buf) : -EIO;
}

ssize_t class_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  class_attribute* a = to_class_attr(attr);
  return a->store ? a->store(to_subsys_private(kobj)->class_, a, buf, count) : -EIO;
}

const void* class_attr_namespace(kobject* kobj, const attribute* attr) {
  auto* a = container_of(const_cast<attribute*>(attr), class_attribute, attr);
  return a->namespace_ ? a->namespace_(to_subsys_private(kobj)->class_, a) : nullptr;
}

void class_release(kobject* kobj) {
  subsys_private* cp = to_subsys_private(kobj);
  device_class* cls = cp->class_;
  if (cls->class_release) cls->class_release(cls);
  kfree(cp);
}

const ns_type_operations* class_child_ns_type(kobject* kobj) { return to_subsys_private(kobj)->class_->ns_type; }

const sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store, class_attr_namespace};
ktype class_ktype = {class_release, &class_sysfs_ops, nullptr, class_child_ns_type, nullptr};

void klist_class_dev_get(klist_node* n) { get_device(container_of(n, device, knode_class)); }
void klist_class_dev_put(klist_node* n) { put_device(container_of(n, device, knode_class)); }

void remove_class_attrs(device_class* cls) {
  if (!cls->class_attrs) return;
  for (int i = 0; cls->class_attrs[i].attr.name; i++) class_remove_file(cls, &cls->class_attrs[i]);
}

int add_class_attrs(device_class* cls) {
  if (!cls->class_attrs) return 0;
  for (int i = 0; cls->class_attrs[i].attr.name; i++) {
    int error = class_create_file(cls, &cls->class_attrs[i]);
    if (error) {
      while (--i >= 0) class_remove_file(cls, &cls->class_attrs[i]);
      return error;
    }
  }
  return 0;
}

void class_create_release(device_class* cls) { kfree(cls); }

// Walkers refuse a class that was never registered.
bool class_ready(device_class* cls, const char* fn) {
  if (cls->p) return true;
  printk(KERN_WARNING "%s called for class '%s' before it was initialized\n", fn, cls->name);
  WARN_ON(1);
  return false;
}

}  // namespace

int __class_register(device_class* cls, void* key) {
  // A second registration is refused before it touches the class: its
  // directory and devices belong to the first one.
  if (cls->p) return -EEXIST;
  auto* cp = static_cast<subsys_private*>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
  if (!cp) return -ENOMEM;
  klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
  INIT_LIST_HEAD(&cp->interfaces);
  kset_init(&cp->glue_dirs);
  __mutex_init(&cp->mutex, "subsys mutex", key);
  int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
  if (error) {
    kfree(cp);
    return error;
  }
  if (!cls->dev_kobj) cls->dev_kobj = sysfs_dev_char_kobj;
  if (!(cls == &block_class && sysfs_deprecated)) cp->subsys.kobj.kset = class_kset;
  cp->subsys.kobj.ktype = &class_ktype;
  cp->class_ = cls;
  cls->p = cp;
  error = kset_register(&cp->subsys);
  if (error) {
    kfree(cp->subsys.kobj.name);
    kfree(cp);
    cls->p = nullptr;
    return error;
  }
  kobject_get(&cp->subsys.kobj);
  error = add_class_attrs(cls);
  kobject_put(&cp->subsys.kobj);
  if (error) class_unregister(cls);
  return error;
}

void class_unregister(device_class* cls) {
  if (!cls->p) return;
  remove_class_attrs(cls);
  subsys_private* cp = cls->p;
  cls->p = nullptr;
  kset_unregister(&cp->subsys);
}

device_class* __class_create(module* owner, const char* name, void* key) {
  auto* cls = static_cast<device_class*>(kzalloc(sizeof(device_class), GFP_KERNEL));
  if (!cls) return static_cast<device_class*>(ERR_PTR(-ENOMEM));
  cls->name = name;
  cls->owner = owner;
  cls->class_release = class_create_release;
  int retval = __class_register(cls, key);
  if (retval) {
    kfree(cls);
    return static_cast<device_class*>(ERR_PTR(retval));
  }
  return cls;
}

void class_destroy(device_class* cls) {
  if (!cls || IS_ERR(cls)) return;
  class_unregister(cls);
}

int class_create_file(device_class* cls, const class_attribute* attr) {
  if (!cls || !cls->p) return -EINVAL;
  return sysfs_create_file(&cls->p->subsys.kobj, &attr->attr);
}

void class_remove_file(device_class* cls, const class_attribute* attr) {
  if (cls && cls->p) sysfs_remove_file(&cls->p->subsys.kobj, &attr->attr);
}

long show_class_attr_string(device_class*, class_attribute* attr, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", container_of(attr, class_attribute_string, attr)->str);
}

void class_dev_iter_init(class_dev_iter* iter, device_class* cls, device* start, const device_type* type) {
  klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
  iter->type = type;
}

device* class_dev_iter_next(class_dev_iter* iter) {
  for (;;) {
    klist_node* n = klist_next(&iter->ki);
    if (!n) return nullptr;
    device* dev = container_of(n, device, knode_class);
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void class_dev_iter_exit(class_dev_iter* iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(device_class* cls, device* start, void* data, int (*fn)(device* dev, void* data)) {
  if (!cls) return -EINVAL;
  if (!class_ready(cls, "class_for_each_device")) return -EINVAL;
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  int error = 0;
  for (device* dev; !error && (dev = class_dev_iter_next(&iter));) error = fn(dev, data);
  class_dev_iter_exit(&iter);
  return error;
}

device* class_find_device(device_class* cls, device* start, const void* data,
                          int (*match)(device* dev, const void* data)) {
  if (!cls) return nullptr;
  if (!class_ready(cls, "class_find_device")) return nullptr;
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  device* dev;
  while ((dev = class_dev_iter_next(&iter))) {
    if (match(dev, data)) {
      get_device(dev);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return dev;
}

int class_interface_register(class_interface* intf) {
  if (!intf || !intf->class_) return -ENODEV;
  device_class* parent = intf->class_;
  if (!parent->p) return -EINVAL;
  kobject_get(&parent->p->subsys.kobj);
  mutex_lock(&parent->p->mutex);
  list_add_tail(&intf->node, &parent->p->interfaces);
  if (intf->add_dev) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    while (device* dev = class_dev_iter_next(&iter)) intf->add_dev(dev, intf);
    class_dev_iter_exit(&iter);
  }
  mutex_unlock(&parent->p->mutex);
  return 0;
}

void class_interface_unregister(class_interface* intf) {
  device_class* parent = intf->class_;
  if (!parent || !parent->p) return;
  mutex_lock(&parent->p->mutex);
  list_del_init(&intf->node);
  if (intf->remove_dev) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    while (device* dev = class_dev_iter_next(&iter)) intf->remove_dev(dev, intf);
    class_dev_iter_exit(&iter);
  }
  mutex_unlock(&parent->p->mutex);
  kobject_put(&parent->p->subsys.kobj);
}

class_compat* class_compat_register(const char* name) {
  auto* cls = static_cast<class_compat*>(kmalloc(sizeof(class_compat), GFP_KERNEL));
  if (!cls) return nullptr;
  cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
  if (!cls->kobj) {
    kfree(cls);
    return nullptr;
  }
  return cls;
}

void class_compat_unregister(class_compat* cls) {
  kobject_put(cls->kobj);
  kfree(cls);
}

int class_compat_create_link(class_compat* cls, device* dev, device* device_link) {
  int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
  if (error) return error;
  if (device_link) {
    error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
    if (error) sysfs_remove_link(cls->kobj, dev_name(dev));
  }
  return error;
}

void class_compat_remove_link(class_compat* cls, device* dev, device* device_link) {
  if (device_link) sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init() {
  class_kset = kset_create_and_add("class", nullptr, nullptr);
  return class_kset ? 0 : -ENOMEM;
}

}  // namespace zelvo
