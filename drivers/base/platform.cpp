// The platform bus: devices named by the board with their windows and
// interrupts, claimed in the resource trees when added, placed under
// /sys/devices/platform, and matched with drivers by name or id table.
#include <zelvo/bootmem.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/platform_device.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

device platform_bus = {.init_name = "platform"};

namespace {

ida platform_devid_ida;
bool platform_devid_ida_ready;

ida* devid_ida() {
  if (!platform_devid_ida_ready) {
    ida_init(&platform_devid_ida);
    platform_devid_ida_ready = true;
  }
  return &platform_devid_ida;
}

// A device made by platform_device_alloc, with its name stored behind it.
struct platform_object {
  platform_device pdev;
  char name[1];
};

void platform_device_release(device* dev) {
  auto* pa = container_of(to_platform_device(dev), platform_object, pdev);
  kfree(pa->pdev.dev.platform_data);
  kfree(pa->pdev.mfd_cell);
  kfree(pa->pdev.resource);
  kfree(pa);
}

bool tree_resource(const resource* r) {
  return r->parent || resource_type(r) == IORESOURCE_MEM || resource_type(r) == IORESOURCE_IO;
}

resource* tree_of(const resource* r) {
  if (r->parent) return r->parent;
  if (resource_type(r) == IORESOURCE_MEM) return &iomem_resource;
  if (resource_type(r) == IORESOURCE_IO) return &ioport_resource;
  return nullptr;
}

// Takes a claimed resource back out of its tree.
void release_claimed(resource* r) {
  if (tree_resource(r) && r->parent) release_resource(r);
}

void return_auto_id(platform_device* pdev) {
  if (!pdev->id_auto) return;
  ida_simple_remove(devid_ida(), pdev->id);
  pdev->id = PLATFORM_DEVID_AUTO;
  pdev->id_auto = false;
}

const platform_device_id* platform_match_id(const platform_device_id* id, platform_device* pdev) {
  for (; id->name[0]; id++) {
    if (strcmp(pdev->name, id->name) == 0) {
      pdev->id_entry = id;
      return id;
    }
  }
  return nullptr;
}

int platform_match(device* dev, device_driver* drv) {
  platform_device* pdev = to_platform_device(dev);
  platform_driver* pdrv = to_platform_driver(drv);
  if (pdrv->id_table) return platform_match_id(pdrv->id_table, pdev) != nullptr;
  return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(device* dev, uevent_env* env) {
  add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
  return 0;
}

long modalias_show(device* dev, device_attribute*, char* buf) {
  int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
  return len > static_cast<int>(PAGE_SIZE) - 1 ? static_cast<long>(PAGE_SIZE) - 1 : len;
}

device_attribute platform_dev_attrs[] = {
    {{"modalias", 0444}, modalias_show, nullptr},
    {},
};

int pm_generic_runtime_suspend(device*) { return 0; }
int pm_generic_runtime_resume(device*) { return 0; }
int pm_generic_runtime_idle(device*) { return 0; }
const dev_pm_ops platform_dev_pm_ops = {.runtime_suspend = pm_generic_runtime_suspend,
                                        .runtime_resume = pm_generic_runtime_resume,
                                        .runtime_idle = pm_generic_runtime_idle};

int platform_drv_probe(device* dev) {
  return to_platform_driver(dev->driver)->probe(to_platform_device(dev));
}
int platform_drv_probe_fail(device*) { return -ENXIO; }
int platform_drv_remove(device* dev) {
  return to_platform_driver(dev->driver)->remove(to_platform_device(dev));
}
void platform_drv_shutdown(device* dev) { to_platform_driver(dev->driver)->shutdown(to_platform_device(dev)); }

int has_bound_device(device*, void*) { return 1; }

}  // namespace

bus_type platform_bus_type = {
    .name = "platform",
    .dev_attrs = platform_dev_attrs,
    .match = platform_match,
    .uevent = platform_uevent,
    .pm = &platform_dev_pm_ops,
};

platform_device* platform_device_alloc(const char* name, int id) {
  size_t len = strlen(name);
  auto* pa = static_cast<platform_object*>(kzalloc(sizeof(platform_object) + len, GFP_KERNEL));
  if (!pa) return nullptr;
  memcpy(pa->name, name, len + 1);
  pa->pdev.name = pa->name;
  pa->pdev.id = id;
  device_initialize(&pa->pdev.dev);
  pa->pdev.dev.release = platform_device_release;
  return &pa->pdev;
}

int platform_device_add_resources(platform_device* pdev, const resource* res, u32 num) {
  resource* copy = nullptr;
  if (res) {
    copy = static_cast<resource*>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
    if (!copy) return -ENOMEM;
  }
  kfree(pdev->resource);
  pdev->resource = copy;
  pdev->num_resources = num;
  return 0;
}

int platform_device_add_data(platform_device* pdev, const void* data, size_t size) {
  void* copy = nullptr;
  if (data) {
    copy = kmemdup(data, size, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  kfree(pdev->dev.platform_data);
  pdev->dev.platform_data = copy;
  return 0;
}

int platform_device_add(platform_device* pdev) {
  if (!pdev) return -EINVAL;
  if (!pdev->dev.parent) pdev->dev.parent = &platform_bus;
  pdev->dev.bus = &platform_bus_type;
  int ret;
  if (pdev->id == PLATFORM_DEVID_NONE) {
    ret = dev_set_name(&pdev->dev, "%s", pdev->name);
  } else if (pdev->id == PLATFORM_DEVID_AUTO) {
    ret = ida_simple_get(devid_ida(), 0, 0, GFP_KERNEL);
    if (ret < 0) return ret;
    pdev->id = ret;
    pdev->id_auto = true;
    ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
  } else {
    ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
  }
  u32 i = 0;
  if (ret) goto failed;
  for (; i < pdev->num_resources; i++) {
    resource* r = &pdev->resource[i];
    if (!r->name) r->name = dev_name(&pdev->dev);
    resource* p = tree_of(r);
    if (p && insert_resource(p, r)) {
      printk(KERN_ERR "%s: failed to claim resource %d\n", dev_name(&pdev->dev), i);
      ret = -EBUSY;
      goto failed;
    }
  }
  ret = device_add(&pdev->dev);
  if (ret == 0) return 0;
failed:
  return_auto_id(pdev);
  while (i-- > 0) release_claimed(&pdev->resource[i]);
  return ret;
}

int platform_device_register(platform_device* pdev) {
  device_initialize(&pdev->dev);
  return platform_device_add(pdev);
}

void platform_device_del(platform_device* pdev) {
  if (!pdev) return;
  device_del(&pdev->dev);
  return_auto_id(pdev);
  for (u32 i = 0; i < pdev->num_resources; i++) release_claimed(&pdev->resource[i]);
}

void platform_device_unregister(platform_device* pdev) {
  platform_device_del(pdev);
  platform_device_put(pdev);
}

void platform_device_put(platform_device* pdev) {
  if (pdev) put_device(&pdev->dev);
}

platform_device* platform_device_register_full(const platform_device_info* info) {
  platform_device* pdev = platform_device_alloc(info->name, info->id);
  if (!pdev) return static_cast<platform_device*>(ERR_PTR(-ENOMEM));
  pdev->dev.parent = info->parent;
  int ret = 0;
  if (info->dma_mask) {
    pdev->dev.dma_mask = static_cast<u64*>(kmalloc(sizeof(u64), GFP_KERNEL));
    if (!pdev->dev.dma_mask) ret = -ENOMEM;
    else {
      *pdev->dev.dma_mask = info->dma_mask;
      pdev->dev.coherent_dma_mask = info->dma_mask;
    }
  }
  if (!ret) ret = platform_device_add_resources(pdev, info->res, info->num_res);
  if (!ret) ret = platform_device_add_data(pdev, info->data, info->size_data);
  if (!ret) ret = platform_device_add(pdev);
  if (ret) {
    kfree(pdev->dev.dma_mask);
    pdev->dev.dma_mask = nullptr;
    platform_device_put(pdev);
    return static_cast<platform_device*>(ERR_PTR(ret));
  }
  return pdev;
}

int platform_add_devices(platform_device** devs, int num) {
  for (int i = 0; i < num; i++) {
    int ret = platform_device_register(devs[i]);
    if (ret) {
      while (--i >= 0) platform_device_unregister(devs[i]);
      return ret;
    }
  }
  return 0;
}

resource* platform_get_resource(platform_device* pdev, u32 type, u32 num) {
  for (u32 i = 0; i < pdev->num_resources; i++) {
    resource* r = &pdev->resource[i];
    if (type == resource_type(r) && num-- == 0) return r;
  }
  return nullptr;
}

int platform_get_irq(platform_device* pdev, u32 num) {
  resource* r = platform_get_resource(pdev, IORESOURCE_IRQ, num);
  return r ? static_cast<int>(r->start) : -ENXIO;
}

resource* platform_get_resource_byname(platform_device* pdev, u32 type, const char* name) {
  for (u32 i = 0; i < pdev->num_resources; i++) {
    resource* r = &pdev->resource[i];
    if (type == resource_type(r) && r->name && !strcmp(r->name, name)) return r;
  }
  return nullptr;
}

int platform_get_irq_byname(platform_device* pdev, const char* name) {
  resource* r = platform_get_resource_byname(pdev, IORESOURCE_IRQ, name);
  return r ? static_cast<int>(r->start) : -ENXIO;
}

int platform_driver_register(platform_driver* drv) {
  drv->driver.bus = &platform_bus_type;
  if (drv->probe) drv->driver.probe = platform_drv_probe;
  if (drv->remove) drv->driver.remove = platform_drv_remove;
  if (drv->shutdown) drv->driver.shutdown = platform_drv_shutdown;
  return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver* drv) { driver_unregister(&drv->driver); }

int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device* pdev)) {
  drv->probe = probe;
  drv->driver.suppress_bind_attrs = true;
  int code = platform_driver_register(drv);
  int retval = code;
  spin_lock(&platform_bus_type.p->klist_drivers.k_lock);
  drv->probe = nullptr;
  if (code == 0 && driver_for_each_device(&drv->driver, nullptr, nullptr, has_bound_device) == 0) retval = -ENODEV;
  drv->driver.probe = platform_drv_probe_fail;
  spin_unlock(&platform_bus_type.p->klist_drivers.k_lock);
  if (code != retval) platform_driver_unregister(drv);
  return retval;
}

platform_device* platform_create_bundle(platform_driver* driver, int (*probe)(platform_device* pdev),
                                        const resource* res, u32 n_res, const void* data, size_t size) {
  platform_device* pdev = platform_device_alloc(driver->driver.name, -1);
  if (!pdev) return static_cast<platform_device*>(ERR_PTR(-ENOMEM));
  int error = platform_device_add_resources(pdev, res, n_res);
  if (!error) error = platform_device_add_data(pdev, data, size);
  if (!error) {
    error = platform_device_add(pdev);
    if (!error) {
      error = platform_driver_probe(driver, probe);
      if (!error) return pdev;
      platform_device_del(pdev);
    }
  }
  platform_device_put(pdev);
  return static_cast<platform_device*>(ERR_PTR(error));
}

namespace {
struct find_key {
  const char* name;
  int id;
};
int match_name_id(device* dev, void* data) {
  auto* key = static_cast<find_key*>(data);
  platform_device* pdev = to_platform_device(dev);
  return !strcmp(pdev->name, key->name) && pdev->id == key->id;
}
}  // namespace

platform_device* platform_device_find(const char* name, int id) {
  find_key key{name, id};
  device* dev = bus_find_device(&platform_bus_type, nullptr, &key, match_name_id);
  if (!dev) return nullptr;
  put_device(dev);
  return to_platform_device(dev);
}

u64 dma_get_required_mask() {
  u32 p = max_pfn - 1;
  u32 low_totalram = p << 12;
  u32 high_totalram = p >> 20;
  auto fill = [](u32 v) -> u32 {
    if (!v) return 0;
    int bits = 32 - __builtin_clz(v);
    return bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
  };
  if (!high_totalram) return fill(low_totalram);
  return (static_cast<u64>(fill(high_totalram)) << 32) | 0xffffffffu;
}

int platform_bus_init() {
  early_platform_cleanup();
  int error = device_register(&platform_bus);
  if (error) return error;
  error = bus_register(&platform_bus_type);
  if (error) device_unregister(&platform_bus);
  return error;
}

}  // namespace zelvo
