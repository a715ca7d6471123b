// Buses: registration with the /sys/bus/<name> directory, the bus's device
// and driver lists with their walkers and finders, subsystem interfaces,
// the bus attribute files, and the system subsystems under
// /sys/devices/system.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

kset* system_kset;

namespace {

kset* bus_kset;

bus_attribute* to_bus_attr(attribute* a) { return container_of(a, bus_attribute, attr); }

ssize_t bus_attr_show(kobject* kobj, attribute* attr, char* buf) {
  bus_attribute* a = to_bus_attr(attr);
  return a->show ? a->show(to_subsys_private(kobj)->bus, buf) : 0;
}

ssize_t bus_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
  bus_attribute* a = to_bus_attr(attr);
  return a->store ? a->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

const sysfs_ops bus_sysfs_ops = {bus_attr_show, bus_attr_store, nullptr};
ktype bus_ktype = {nullptr, &bus_sysfs_ops, nullptr, nullptr, nullptr};

int bus_uevent_filter(kset*, kobject* kobj) { return kobj->ktype == &bus_ktype; }
const uevent_ops bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

void klist_devices_get(klist_node* n) { get_device(knode_to_dev(n, offsetof(device_private, knode_bus))); }
void klist_devices_put(klist_node* n) { put_device(knode_to_dev(n, offsetof(device_private, knode_bus))); }

device* next_device(klist_iter* i) {
  klist_node* n = klist_next(i);
  return n ? knode_to_dev(n, offsetof(device_private, knode_bus)) : nullptr;
}

device_driver* next_driver(klist_iter* i) {
  klist_node* n = klist_next(i);
  return n ? container_of(n, driver_private, knode_bus)->driver : nullptr;
}

bus_type* bus_get(bus_type* bus) {
  if (!bus || !bus->p) return nullptr;
  kobject_get(&bus->p->subsys.kobj);
  return bus;
}

void bus_put(bus_type* bus) {
  if (bus && bus->p) kobject_put(&bus->p->subsys.kobj);
}

// ---- The bus's own files ---------------------------------------------------------

long bus_uevent_store(bus_type* bus, const char* buf, size_t count) {
  kobject_action action;
  if (kobject_action_type(buf, count, &action) == 0) kobject_uevent(&bus->p->subsys.kobj, action);
  return static_cast<long>(count);
}

long store_drivers_probe(bus_type* bus, const char* buf, size_t count) {
  device* dev = bus_find_device_by_name(bus, nullptr, buf);
  if (!dev) return -ENODEV;
  int err = bus_rescan_devices_helper(dev, nullptr);
  put_device(dev);
  return err ? -EINVAL : static_cast<long>(count);
}

long show_drivers_autoprobe(bus_type* bus, char* buf) { return sprintf(buf, "%d\n", bus->p->drivers_autoprobe); }

long store_drivers_autoprobe(bus_type* bus, const char* buf, size_t count) {
  bus->p->drivers_autoprobe = !(count && buf[0] == '0');
  return static_cast<long>(count);
}

bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, store_drivers_probe};
bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, show_drivers_autoprobe,
                                            store_drivers_autoprobe};

int add_bus_attrs(bus_type* bus) {
  if (!bus->bus_attrs) return 0;
  for (int i = 0; bus->bus_attrs[i].attr.name; i++) {
    int error = bus_create_file(bus, &bus->bus_attrs[i]);
    if (error) {
      while (--i >= 0) bus_remove_file(bus, &bus->bus_attrs[i]);
      return error;
    }
  }
  return 0;
}

void remove_bus_attrs(bus_type* bus) {
  if (!bus->bus_attrs) return;
  for (int i = 0; bus->bus_attrs[i].attr.name; i++) bus_remove_file(bus, &bus->bus_attrs[i]);
}

int match_name(device* dev, void* data) { return sysfs_streq(dev_name(dev), static_cast<const char*>(data)); }

void system_root_device_release(device* dev) { kfree(dev); }

}  // namespace

int bus_create_file(bus_type* bus, bus_attribute* attr) {
  if (!bus_get(bus)) return -EINVAL;
  int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
  bus_put(bus);
  return error;
}

void bus_remove_file(bus_type* bus, bus_attribute* attr) {
  if (!bus_get(bus)) return;
  sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
  bus_put(bus);
}

int __bus_register(bus_type* bus, void* key) {
  auto* priv = static_cast<subsys_private*>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  priv->bus = bus;
  bus->p = priv;
  init_rwsem(&priv->bus_notifier.rwsem);
  int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
  if (retval) goto out;
  priv->subsys.kobj.kset = bus_kset;
  priv->subsys.kobj.ktype = &bus_ktype;
  priv->drivers_autoprobe = true;
  retval = kset_register(&priv->subsys);
  if (retval) goto out;
  retval = bus_create_file(bus, &bus_attr_uevent);
  if (retval) goto bus_uevent_fail;
  priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
  if (!priv->devices_kset) {
    retval = -ENOMEM;
    goto bus_devices_fail;
  }
  priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
  if (!priv->drivers_kset) {
    retval = -ENOMEM;
    goto bus_drivers_fail;
  }
  INIT_LIST_HEAD(&priv->interfaces);
  __mutex_init(&priv->mutex, "subsys mutex", key);
  klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
  klist_init(&priv->klist_drivers, nullptr, nullptr);
  retval = bus_create_file(bus, &bus_attr_drivers_probe);
  if (retval) goto bus_probe_files_fail;
  retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
  if (retval) goto bus_autoprobe_fail;
  retval = add_bus_attrs(bus);
  if (retval) goto bus_attrs_fail;
  return 0;

bus_attrs_fail:
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
  bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
  kset_unregister(priv->drivers_kset);
bus_drivers_fail:
  kset_unregister(priv->devices_kset);
bus_devices_fail:
  bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
  // The bus kobject has no release of its own: the record goes here.
  kset_unregister(&priv->subsys);
out:
  kfree(priv);
  bus->p = nullptr;
  return retval;
}

void bus_unregister(bus_type* bus) {
  if (!bus->p) return;
  if (bus->dev_root) device_unregister(bus->dev_root);
  remove_bus_attrs(bus);
  bus_remove_file(bus, &bus_attr_drivers_autoprobe);
  bus_remove_file(bus, &bus_attr_drivers_probe);
  kset_unregister(bus->p->drivers_kset);
  kset_unregister(bus->p->devices_kset);
  bus_remove_file(bus, &bus_attr_uevent);
  subsys_private* priv = bus->p;
  kset_unregister(&priv->subsys);
  kfree(priv);
  bus->p = nullptr;
}

int subsys_system_register(bus_type* subsys, const attribute_group** groups) {
  int err = __bus_register(subsys, nullptr);
  if (err < 0) return err;
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) {
    err = -ENOMEM;
    goto err_dev;
  }
  err = dev_set_name(dev, "%s", subsys->name);
  if (err < 0) {
    kfree(dev);
    goto err_dev;
  }
  dev->kobj.parent = &system_kset->kobj;
  dev->groups = groups;
  dev->release = system_root_device_release;
  err = device_register(dev);
  if (err < 0) {
    put_device(dev);
    goto err_dev;
  }
  subsys->dev_root = dev;
  return 0;
err_dev:
  bus_unregister(subsys);
  return err;
}

int bus_register_notifier(bus_type* bus, notifier_block* nb) {
  return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(bus_type* bus, notifier_block* nb) {
  return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

kset* bus_get_kset(bus_type* bus) { return &bus->p->subsys; }
klist* bus_get_device_klist(bus_type* bus) { return &bus->p->klist_devices; }

// ---- Walking and finding -------------------------------------------------------------

int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data)) {
  if (!bus || !bus->p) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  int error = 0;
  for (device* dev; !error && (dev = next_device(&i));) error = fn(dev, data);
  klist_iter_exit(&i);
  return error;
}

int bus_for_each_drv(bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver* drv, void* data)) {
  if (!bus || !bus->p) return -EINVAL;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
  int error = 0;
  for (device_driver* drv; !error && (drv = next_driver(&i));) error = fn(drv, data);
  klist_iter_exit(&i);
  return error;
}

device* bus_find_device(bus_type* bus, device* start, void* data, int (*match)(device* dev, void* data)) {
  if (!bus || !bus->p) return nullptr;
  klist_iter i;
  klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
  device* dev;
  while ((dev = next_device(&i)))
    if (match(dev, data) && get_device(dev)) break;
  klist_iter_exit(&i);
  return dev;
}

device* bus_find_device_by_name(bus_type* bus, device* start, const char* name) {
  return bus_find_device(bus, start, const_cast<char*>(name), match_name);
}

device* subsys_find_device_by_id(bus_type* subsys, u32 id, device* hint) {
  if (!subsys || !subsys->p) return nullptr;
  klist_iter i;
  device* dev;
  if (hint && hint->p) {
    klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
    dev = next_device(&i);
    if (dev && dev->id == id && get_device(dev)) {
      klist_iter_exit(&i);
      return dev;
    }
    klist_iter_exit(&i);
  }
  klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
  while ((dev = next_device(&i))) {
    if (dev->id == id && get_device(dev)) break;
  }
  klist_iter_exit(&i);
  return dev;
}

void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start, const device_type* type) {
  klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start && start->p ? &start->p->knode_bus : nullptr);
  iter->type = type;
}

device* subsys_dev_iter_next(subsys_dev_iter* iter) {
  for (;;) {
    device* dev = next_device(&iter->ki);
    if (!dev) return nullptr;
    if (!iter->type || iter->type == dev->type) return dev;
  }
}

void subsys_dev_iter_exit(subsys_dev_iter* iter) { klist_iter_exit(&iter->ki); }

int bus_rescan_devices_helper(device* dev, void*) {
  if (dev->driver) return 0;
  if (dev->parent) device_lock(dev->parent);
  int ret = device_attach(dev);
  if (dev->parent) device_unlock(dev->parent);
  return ret < 0 ? ret : 0;
}

int bus_rescan_devices(bus_type* bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

int device_reprobe(device* dev) {
  if (dev->driver) {
    if (dev->parent) device_lock(dev->parent);
    device_release_driver(dev);
    if (dev->parent) device_unlock(dev->parent);
  }
  return bus_rescan_devices_helper(dev, nullptr);
}

int bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b)) {
  klist* devices = &bus->p->klist_devices;
  list_head sorted_devices = {&sorted_devices, &sorted_devices};
  spin_lock(&devices->k_lock);
  while (!list_empty(&devices->k_list)) {
    device_private* ap = container_of(devices->k_list.next, device_private, knode_bus.n_node);
    list_del_init(&ap->knode_bus.n_node);
    list_head* pos = &sorted_devices;
    for (list_head* e = sorted_devices.next; e != &sorted_devices; e = e->next) {
      device_private* bp = container_of(e, device_private, knode_bus.n_node);
      if (compare(ap->dev, bp->dev) <= 0) {
        pos = e;
        break;
      }
    }
    list_add_tail(&ap->knode_bus.n_node, pos);
  }
  while (!list_empty(&sorted_devices)) list_move_tail(sorted_devices.next, &devices->k_list);
  spin_unlock(&devices->k_lock);
  return 0;
}

// ---- Devices joining and leaving ------------------------------------------------------

int bus_add_device(device* dev) {
  bus_type* bus = bus_get(dev->bus);
  if (!bus) return 0;
  int error = 0;
  int made = 0;
  if (bus->dev_attrs) {
    for (; bus->dev_attrs[made].attr.name; made++) {
      error = device_create_file(dev, &bus->dev_attrs[made]);
      if (error) break;
    }
  }
  if (!error) {
    error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (!error) {
      error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
      if (!error) {
        klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
        return 0;
      }
      sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
    }
  }
  while (--made >= 0) device_remove_file(dev, &bus->dev_attrs[made]);
  bus_put(bus);
  return error;
}

void bus_probe_device(device* dev) {
  bus_type* bus = dev->bus;
  if (!bus || !bus->p) return;
  if (bus->p->drivers_autoprobe) {
    int ret = device_attach(dev);
    WARN_ON(ret < 0);
  }
  mutex_lock(&bus->p->mutex);
  subsys_interface* sif;
  list_for_each_entry(sif, &bus->p->interfaces, node) {
    if (sif->add_dev) sif->add_dev(dev, sif);
  }
  mutex_unlock(&bus->p->mutex);
}

void bus_remove_device(device* dev) {
  bus_type* bus = dev->bus;
  if (!bus || !bus->p) return;
  mutex_lock(&bus->p->mutex);
  subsys_interface* sif;
  list_for_each_entry(sif, &bus->p->interfaces, node) {
    if (sif->remove_dev) sif->remove_dev(dev, sif);
  }
  mutex_unlock(&bus->p->mutex);
  sysfs_remove_link(&dev->kobj, "subsystem");
  sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
  if (bus->dev_attrs)
    for (int i = 0; bus->dev_attrs[i].attr.name; i++) device_remove_file(dev, &bus->dev_attrs[i]);
  if (klist_node_attached(&dev->p->knode_bus)) klist_del(&dev->p->knode_bus);
  device_release_driver(dev);
  bus_put(bus);
}

// ---- Subsystem interfaces ---------------------------------------------------------------

int subsys_interface_register(subsys_interface* sif) {
  if (!sif || !sif->subsys) return -ENODEV;
  bus_type* subsys = bus_get(sif->subsys);
  if (!subsys) return -EINVAL;
  mutex_lock(&subsys->p->mutex);
  list_add_tail(&sif->node, &subsys->p->interfaces);
  if (sif->add_dev) {
    subsys_dev_iter iter;
    subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
    while (device* dev = subsys_dev_iter_next(&iter)) sif->add_dev(dev, sif);
    subsys_dev_iter_exit(&iter);
  }
  mutex_unlock(&subsys->p->mutex);
  return 0;
}

void subsys_interface_unregister(subsys_interface* sif) {
  if (!sif || !sif->subsys) return;
  bus_type* subsys = sif->subsys;
  mutex_lock(&subsys->p->mutex);
  list_del_init(&sif->node);
  if (sif->remove_dev) {
    subsys_dev_iter iter;
    subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
    while (device* dev = subsys_dev_iter_next(&iter)) sif->remove_dev(dev, sif);
    subsys_dev_iter_exit(&iter);
  }
  mutex_unlock(&subsys->p->mutex);
  bus_put(subsys);
}

int buses_init() {
  bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
  if (!bus_kset) return -ENOMEM;
  system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
  if (!system_kset) return -ENOMEM;
  return 0;
}

}  // namespace zelvo
