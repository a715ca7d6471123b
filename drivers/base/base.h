// What the pieces of the driver core share among themselves: the private
// records of buses, classes, drivers and devices, and the internal steps
// that device_add and device_del call in the other files.
#pragma once
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/notifier.h>

namespace zelvo {

// The private record of a bus or of a class.
struct subsys_private {
  kset subsys;  // /sys/bus/<name> or /sys/class/<name>
  kset* devices_kset;
  list_head interfaces;
  struct mutex mutex;
  kset* drivers_kset;
  klist klist_devices;
  klist klist_drivers;
  blocking_notifier_head bus_notifier;
  bool drivers_autoprobe;
  bus_type* bus;
  kset glue_dirs;
  device_class* class_;
};
inline subsys_private* to_subsys_private(kobject* kobj) { return container_of(kobj, subsys_private, subsys.kobj); }

struct driver_private {
  kobject kobj;
  klist klist_devices;
  klist_node knode_bus;
  kobject* mkobj;  // the module's directory, found by module name
  device_driver* driver;
};
inline driver_private* to_driver(kobject* kobj) { return container_of(kobj, driver_private, kobj); }

struct device_private {
  klist klist_children;
  klist_node knode_parent;
  klist_node knode_driver;
  klist_node knode_bus;
  list_head deferred_probe;
  void* driver_data;
  device* dev;
};
inline device* knode_to_dev(klist_node* n, size_t offset) {
  return reinterpret_cast<device_private*>(reinterpret_cast<char*>(n) - offset)->dev;
}

int device_private_init(device* dev);

// Buses (bus.cpp).
int buses_init();
int bus_add_device(device* dev);
void bus_probe_device(device* dev);
void bus_remove_device(device* dev);
int bus_add_driver(device_driver* drv);
void bus_remove_driver(device_driver* drv);
int bus_rescan_devices_helper(device* dev, void*);
inline int bus_notify(device* dev, u32 event) {
  if (!dev->bus || !dev->bus->p) return 0;
  return blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

// Classes (class.cpp).
int classes_init();

// Binding (dd.cpp).
int driver_sysfs_add(device* dev);
void driver_sysfs_remove(device* dev);
void __device_release_driver(device* dev);
// The end-of-start-up retry of deferred devices; from then on every
// binding retries them.
int deferred_probe_initcall();
inline int driver_match_device(device_driver* drv, device* dev) {
  return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

// The start-up pieces (devtmpfs.cpp, platform.cpp, cpu.cpp, core.cpp).
int devices_init();
int platform_bus_init();
void cpu_dev_init();
// The topology files of every online CPU (an initcall).
int topology_sysfs_init();
int devtmpfs_init();
int devtmpfs_create_node(device* dev);
int devtmpfs_delete_node(device* dev);
// Puts t in service as the device-node thread (null: requests are not
// queued) and returns the one before; tests keep the thread out of service
// outside their own cases.
struct task_struct;
task_struct* devtmpfs_swap_thread(task_struct* t);

// Module links (module.cpp).
void module_add_driver(module* mod, device_driver* drv);
void module_remove_driver(device_driver* drv);

// The glue directory kobject type, recognised by the core.
extern ktype class_dir_ktype;

}  // namespace zelvo
