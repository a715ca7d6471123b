// Drivers: registration on their bus with the directory
// /sys/bus/<bus>/drivers/<name>, its "bind", "unbind" and "uevent" files,
// and the walkers over a driver's bound devices.
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

namespace {

driver_attribute* to_drv_attr(attribute* a) { return container_of(a, driver_attribute, attr); }

ssize_t drv_attr_show(kobject* kobj, attribute* attr, char* buf) {
  driver_attribute* a = to_drv_attr(attr);
  return a->show ? a->show(to_driver(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  driver_attribute* a = to_drv_attr(attr);
  return a->store ? a->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

const sysfs_ops driver_sysfs_ops = {drv_attr_show, drv_attr_store, nullptr};

void driver_release(kobject* kobj) { kfree(to_driver(kobj)); }

ktype driver_ktype = {driver_release, &driver_sysfs_ops, nullptr, nullptr, nullptr};

device* next_bound(klist_iter* i) {
  klist_node* n = klist_next(i);
  return n ? knode_to_dev(n, offsetof(device_private, knode_driver)) : nullptr;
}

bus_type* bus_get(bus_type* bus) {
  if (!bus || !bus->p) return nullptr;
  kobject_get(&bus->p->subsys.kobj);
  return bus;
}

void bus_put(bus_type* bus) {
  if (bus && bus->p) kobject_put(&bus->p->subsys.kobj);
}

// ---- A driver's own files --------------------------------------------------------------

long driver_uevent_store(device_driver* drv, const char* buf, size_t count) {
  kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) kobject_uevent(&drv->p->kobj, action);
  return static_cast<long>(count);
}

long driver_unbind(device_driver* drv, const char* buf, size_t count) {
  bus_type* bus = bus_get(drv->bus);
  long err = -ENODEV;
  device* dev = bus_find_device_by_name(bus, nullptr, buf);
  if (dev && dev->driver == drv) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
    err = static_cast<long>(count);
  }
  put_device(dev);
  bus_put(bus);
  return err;
}

long driver_bind(device_driver* drv, const char* buf, size_t count) {
  bus_type* bus = bus_get(drv->bus);
  long err = -ENODEV;
  device* dev = bus_find_device_by_name(bus, nullptr, buf);
  if (dev && !dev->driver && driver_match_device(drv, dev)) {
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    err = driver_probe_device(drv, dev);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    if (err > 0)
      err = static_cast<long>(count);
    else if (err == 0)
      err = -ENODEV;
  }
  put_device(dev);
  bus_put(bus);
  return err;
}

driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};
driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, driver_unbind};
driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, driver_bind};

int driver_add_attrs(bus_type* bus, device_driver* drv) {
  if (!bus->drv_attrs) return 0;
  for (int i = 0; bus->drv_attrs[i].attr.name; i++) {
    int error = driver_create_file(drv, &bus->drv_attrs[i]);
    if (error) {
      while (--i >= 0) driver_remove_file(drv, &bus->drv_attrs[i]);
      return error;
    }
  }
  return 0;
}

void driver_remove_attrs(bus_type* bus, device_driver* drv) {
  if (!bus->drv_attrs) return;
  for (int i = 0; bus->drv_attrs[i].attr.name; i++) driver_remove_file(drv, &bus->drv_attrs[i]);
}

int add_bind_files(device_driver* drv) {
  int ret = driver_create_file(drv, &driver_attr_unbind);
  if (ret == 0) {
    ret = driver_create_file(drv, &driver_attr_bind);
    if (ret) driver_remove_file(drv, &driver_attr_unbind);
  }
  return ret;
}

void remove_bind_files(device_driver* drv) {
  driver_remove_file(drv, &driver_attr_bind);
  driver_remove_file(drv, &driver_attr_unbind);
}

int driver_add_groups(device_driver* drv, const attribute_group** groups) {
  if (!groups) return 0;
  for (int i = 0; groups[i]; i++) {
    int error = sysfs_create_group(&drv->p->kobj, groups[i]);
    if (error) {
      while (--i >= 0) sysfs_remove_group(&drv->p->kobj, groups[i]);
      return error;
    }
  }
  return 0;
}

void driver_remove_groups(device_driver* drv, const attribute_group** groups) {
  if (!groups) return;
  for (int i = 0; groups[i]; i++) sysfs_remove_group(&drv->p->kobj, groups[i]);
}

}  // namespace

int bus_add_driver(device_driver* drv) {
  bus_type* bus = bus_get(drv->bus);
  if (!bus) return -EINVAL;
  auto* priv = static_cast<driver_private*>(kzalloc(sizeof(driver_private), GFP_KERNEL));
  if (!priv) {
    bus_put(bus);
    return -ENOMEM;
  }
  klist_init(&priv->klist_devices, nullptr, nullptr);
  priv->driver = drv;
  drv->p = priv;
  priv->kobj.kset = bus->p->drivers_kset;
  int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
  if (error) {
    kobject_put(&priv->kobj);
    drv->p = nullptr;
    bus_put(bus);
    return error;
  }
  klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
  if (bus->p->drivers_autoprobe) driver_attach(drv);
  module_add_driver(drv->owner, drv);
  if (driver_create_file(drv, &driver_attr_uevent))
    printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
  if (driver_add_attrs(bus, drv)) printk(KERN_ERR "%s: driver_add_attrs(%s) failed\n", "bus_add_driver", drv->name);
  if (!drv->suppress_bind_attrs && add_bind_files(drv))
    printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
  return 0;
}

void bus_remove_driver(device_driver* drv) {
  if (!drv->bus) return;
  if (!drv->suppress_bind_attrs) remove_bind_files(drv);
  driver_remove_attrs(drv->bus, drv);
  driver_remove_file(drv, &driver_attr_uevent);
  klist_remove(&drv->p->knode_bus);
  driver_detach(drv);
  module_remove_driver(drv);
  kobject_put(&drv->p->kobj);
  bus_put(drv->bus);
}

int driver_register(device_driver* drv) {
  bus_type* bus = drv->bus;
  if (!bus || !bus->p) return -EINVAL;
  if ((bus->probe && drv->probe) || (bus->remove && drv->remove) || (bus->shutdown && drv->shutdown))
    printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
  if (driver_find(drv->name, bus)) {
    printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
    return -EBUSY;
  }
  int ret = bus_add_driver(drv);
  if (ret) return ret;
  ret = driver_add_groups(drv, drv->groups);
  if (ret) {
    bus_remove_driver(drv);
    drv->p = nullptr;
    return ret;
  }
  kobject_uevent(&drv->p->kobj, KOBJ_ADD);
  return 0;
}

void driver_unregister(device_driver* drv) {
  if (!drv || !drv->p) {
    printk(KERN_WARNING "Unexpected driver unregister!\n");
    WARN_ON(1);
    return;
  }
  driver_remove_groups(drv, drv->groups);
  bus_remove_driver(drv);
  drv->p = nullptr;
}

device_driver* driver_find(const char* name, bus_type* bus) {
  if (!bus || !bus->p) return nullptr;
  kobject* k = kset_find_obj(bus->p->drivers_kset, name);
  if (!k) return nullptr;
  driver_private* priv = to_driver(k);
  kobject_put(k);
  return priv->driver;
}

int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device* dev, void* data)) {
  if (!drv || !drv->p) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  int error = 0;
  for (device* dev; !error && (dev = next_bound(&i));) error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

device* driver_find_device(device_driver* drv, device* start, void* data, int (*match)(device* dev, void* data)) {
  if (!drv || !drv->p) return nullptr;
  klist_iter i;
  klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
  device* dev;
  while ((dev = next_bound(&i)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

int driver_create_file(device_driver* drv, const driver_attribute* attr) {
  if (!drv) return -EINVAL;
  return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(device_driver* drv, const driver_attribute* attr) {
  if (drv) sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

}  // namespace zelvo
