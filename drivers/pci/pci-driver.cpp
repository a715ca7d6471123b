// The PCI bus type: matching functions against drivers' ID tables and the
// IDs added at run time, probing, removal and shutdown.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/pci.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

struct pci_dynid {
  list_head node;
  pci_device_id id;
};

}  // namespace

bool pci_match_one_device(const pci_device_id* id, const pci_dev* dev) {
  return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
         (id->device == PCI_ANY_ID || id->device == dev->device) &&
         (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
         (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
         !((id->class_ ^ dev->class_) & id->class_mask);
}

namespace {

const pci_device_id* pci_match_device(pci_driver* drv, pci_dev* dev) {
  const pci_device_id* found = nullptr;
  spin_lock(&drv->dynids.lock);
  pci_dynid* dynid;
  list_for_each_entry(dynid, &drv->dynids.list, node) {
    if (pci_match_one_device(&dynid->id, dev)) {
      found = &dynid->id;
      break;
    }
  }
  spin_unlock(&drv->dynids.lock);
  return found ? found : pci_match_id(drv->id_table, dev);
}

int pci_bus_match(device* dev, device_driver* drv) {
  pci_dev* pdev = to_pci_dev(dev);
  if (!pdev->may_bind) return 0;
  return pci_match_device(to_pci_driver(drv), pdev) ? 1 : 0;
}

int pci_device_probe(device* dev) {
  pci_dev* pdev = to_pci_dev(dev);
  pci_driver* drv = to_pci_driver(dev->driver);
  pci_dev_get(pdev);
  if (pdev->driver || !drv->probe) return 0;
  const pci_device_id* id = pci_match_device(drv, pdev);
  if (!id) {
    pci_dev_put(pdev);
    return -ENODEV;
  }
  pdev->driver = drv;
  int rc = drv->probe(pdev, id);
  // A positive result binds in the core's view, without a PCI driver.
  if (rc) pdev->driver = nullptr;
  if (rc < 0) {
    pci_dev_put(pdev);
    return rc;
  }
  return 0;
}

int pci_device_remove(device* dev) {
  pci_dev* pdev = to_pci_dev(dev);
  if (pci_driver* drv = pdev->driver) {
    if (drv->remove) drv->remove(pdev);
    pdev->driver = nullptr;
  }
  // The next driver must not trust the state this one left.
  if (pdev->power_state == PCI_D0) pdev->power_state = PCI_UNKNOWN;
  pci_dev_put(pdev);
  return 0;
}

void pci_device_shutdown(device* dev) {
  pci_dev* pdev = to_pci_dev(dev);
  if (pdev->driver && pdev->driver->shutdown) pdev->driver->shutdown(pdev);
  // Stop DMA from functions that are powered.
  if (pdev->power_state <= PCI_D3hot) pci_clear_master(pdev);
}

int pci_uevent(device* dev, uevent_env* env) {
  if (!dev) return -ENODEV;
  pci_dev* p = to_pci_dev(dev);
  if (add_uevent_var(env, "PCI_CLASS=%04X", p->class_) ||
      add_uevent_var(env, "PCI_ID=%04X:%04X", p->vendor, p->device) ||
      add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", p->subsystem_vendor, p->subsystem_device) ||
      add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(p)) ||
      add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x", p->vendor, p->device,
                     p->subsystem_vendor, p->subsystem_device, static_cast<u8>(p->class_ >> 16),
                     static_cast<u8>(p->class_ >> 8), static_cast<u8>(p->class_)))
    return -ENOMEM;
  return 0;
}

long store_new_id(device_driver* driver, const char* buf, size_t count) {
  pci_driver* pdrv = to_pci_driver(driver);
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
  unsigned long driver_data = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask,
                      &driver_data);
  if (fields < 2) return -EINVAL;
  if (const pci_device_id* ids = pdrv->id_table) {
    bool known = false;
    for (; ids->vendor || ids->subvendor || ids->class_mask; ++ids)
      if (driver_data == ids->driver_data) known = true;
    if (!known) return -EINVAL;
  }
  int rc = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask, driver_data);
  return rc ? rc : static_cast<long>(count);
}

long store_remove_id(device_driver* driver, const char* buf, size_t count) {
  pci_driver* pdrv = to_pci_driver(driver);
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask);
  if (fields < 2) return -EINVAL;
  long rc = -ENODEV;
  spin_lock(&pdrv->dynids.lock);
  pci_dynid* dynid;
  list_for_each_entry(dynid, &pdrv->dynids.list, node) {
    const pci_device_id* id = &dynid->id;
    if (id->vendor == vendor && id->device == device && (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
        (subdevice == PCI_ANY_ID || id->subdevice == subdevice) && !((id->class_ ^ class_) & class_mask)) {
      list_del(&dynid->node);
      kfree(dynid);
      rc = static_cast<long>(count);
      break;
    }
  }
  spin_unlock(&pdrv->dynids.lock);
  return rc;
}

driver_attribute pci_drv_attrs[] = {
    {{"new_id", 0200}, nullptr, store_new_id},
    {{"remove_id", 0200}, nullptr, store_remove_id},
    {},
};

}  // namespace

bus_type pci_bus_type = {
    .name = "pci",
    .bus_attrs = pci_bus_attrs,
    .dev_attrs = pci_dev_attrs,
    .drv_attrs = pci_drv_attrs,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
};

const pci_device_id* pci_match_id(const pci_device_id* ids, pci_dev* dev) {
  if (!ids) return nullptr;
  for (; ids->vendor || ids->subvendor || ids->class_mask; ++ids)
    if (pci_match_one_device(ids, dev)) return ids;
  return nullptr;
}

int pci_add_dynid(pci_driver* drv, u32 vendor, u32 device, u32 subvendor, u32 subdevice, u32 class_, u32 class_mask,
                  unsigned long driver_data) {
  auto* dynid = static_cast<pci_dynid*>(kzalloc(sizeof(pci_dynid), GFP_KERNEL));
  if (!dynid) return -ENOMEM;
  dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data};
  spin_lock(&drv->dynids.lock);
  list_add_tail(&dynid->node, &drv->dynids.list);
  spin_unlock(&drv->dynids.lock);
  if (!drv->driver.bus) return -EINVAL;
  return driver_attach(&drv->driver);
}

int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name) {
  drv->driver.name = drv->name;
  drv->driver.bus = &pci_bus_type;
  drv->driver.owner = owner;
  drv->driver.mod_name = mod_name;
  drv->dynids.lock = {};
  INIT_LIST_HEAD(&drv->dynids.list);
  return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver* drv) {
  driver_unregister(&drv->driver);
  spin_lock(&drv->dynids.lock);
  while (!list_empty(&drv->dynids.list)) {
    auto* dynid = list_entry(drv->dynids.list.next, pci_dynid, node);
    list_del(&dynid->node);
    kfree(dynid);
  }
  spin_unlock(&drv->dynids.lock);
}

int pci_driver_init() { return bus_register(&pci_bus_type); }

// Stands for whoever claimed a driverless function's resources.
pci_driver pci_compat_driver = {.name = "compat"};

pci_driver* pci_dev_driver(const pci_dev* dev) {
  if (dev->driver) return dev->driver;
  for (int i = 0; i <= PCI_ROM_RESOURCE; ++i)
    if (dev->resource[i].flags & IORESOURCE_BUSY) return &pci_compat_driver;
  return nullptr;
}

}  // namespace zelvo
namespace zelvo { postcore_initcall(pci_driver_init); }
