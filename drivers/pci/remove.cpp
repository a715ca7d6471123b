// Taking functions out: drivers unbound, files and records gone, and the
// bus behind a bridge removed with everything on it.
#include <zelvo/pci.h>
#include <zelvo/slab.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

void pci_free_resources(pci_dev* dev) {
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i) {
    resource* res = &dev->resource[i];
    if (res->parent) release_resource(res);
  }
}

void pci_stop_dev(pci_dev* dev) {
  pci_proc_detach_device(dev);
  if (dev->is_added) {
    pci_remove_sysfs_dev_files(dev);
    dev->is_added = 0;
  }
  // The scan enters a function into the device model before it is added
  // (files, drivers): one scanned but never added leaves it here too.
  if (device_is_registered(&dev->dev)) device_del(&dev->dev);
}

void pci_destroy_dev(pci_dev* dev) {
  down_write(&pci_bus_sem);
  list_del(&dev->bus_node);
  up_write(&pci_bus_sem);
  if (dev->pme_poll) pci_pme_forget(dev);
  pci_cleanup_rom(dev);
  pci_free_resources(dev);
  put_device(&dev->dev);
}

}  // namespace

void pci_remove_bus(pci_bus* bus) {
  pci_proc_detach_bus(bus);
  down_write(&pci_bus_sem);
  list_del(&bus->node);
  up_write(&pci_bus_sem);
  pci_bus_release_busn_res(bus);
  // The class's release drops the bus's reference on its bridge, takes
  // its windows and frees it.
  device_unregister(&bus->dev);
}

void pci_stop_bus_device(pci_dev* dev) {
  if (pci_bus* bus = dev->child_bus) {
    // Removal walks the list backwards: functions were added in order.
    for (list_head* p = bus->devices.prev; p != &bus->devices; p = p->prev)
      pci_stop_bus_device(list_entry(p, pci_dev, bus_node));
  }
  pci_stop_dev(dev);
}

void pci_remove_bus_device(pci_dev* dev) {
  if (pci_bus* bus = dev->child_bus) {
    while (!list_empty(&bus->devices)) pci_remove_bus_device(list_entry(bus->devices.prev, pci_dev, bus_node));
    pci_remove_bus(bus);
    dev->child_bus = nullptr;
  }
  pci_destroy_dev(dev);
}

void pci_stop_and_remove_bus_device(pci_dev* dev) {
  pci_stop_bus_device(dev);
  pci_remove_bus_device(dev);
}

u8 pci_bus_max_busnr(pci_bus* bus) {
  u8 max = bus->number;
  pci_bus* child;
  list_for_each_entry(child, &bus->children, node) {
    u8 n = pci_bus_max_busnr(child);
    if (n > max) max = n;
  }
  return max;
}

}  // namespace zelvo

namespace zelvo {

// Stops every function of a root bus (drivers, files, device entries) and
// takes the host bridge out of the device model; the records stay until
// pci_remove_root_bus.
void pci_stop_root_bus(pci_bus* bus) {
  if (!pci_is_root_bus(bus)) return;
  for (list_head* p = bus->devices.prev; p != &bus->devices; p = p->prev)
    pci_stop_bus_device(list_entry(p, pci_dev, bus_node));
  if (bus->bridge && device_is_registered(bus->bridge)) device_del(bus->bridge);
}

// Removes every function of a root bus, then the bus and its host bridge
// (stopped first here unless pci_stop_root_bus did it).
void pci_remove_root_bus(pci_bus* bus) {
  if (!pci_is_root_bus(bus)) return;
  while (!list_empty(&bus->devices))
    pci_stop_and_remove_bus_device(list_entry(bus->devices.prev, pci_dev, bus_node));
  device* bridge = get_device(bus->bridge);
  pci_remove_bus(bus);
  if (bridge) {
    container_of(bridge, pci_host_bridge, dev)->bus = nullptr;
    put_device(bridge);
    if (device_is_registered(bridge)) device_del(bridge);
    put_device(bridge);
  }
}

}  // namespace zelvo
