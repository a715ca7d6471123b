// The platform bus: devices the board declares, kept in registration order.
// Drivers bind to them once the driver core runs.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/platform_device.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

platform_device* platform_bus;
platform_driver* platform_drivers;

// Probes an unbound device with a driver of its name; a failed probe leaves
// it unbound.
void platform_bind(platform_driver* drv, platform_device* pdev) {
  if (pdev->dev.driver || strcmp(pdev->name, drv->driver.name) != 0) return;
  pdev->dev.driver = &drv->driver;
  if (drv->probe && drv->probe(pdev) != 0) pdev->dev.driver = nullptr;
}

// A device made by platform_device_alloc, with its name stored behind it.
struct platform_object {
  platform_device pdev;
  char name[32];
};

}  // namespace

int platform_device_add(platform_device* pdev) {
  if (!pdev || !pdev->name) return -EINVAL;
  if (platform_device_find(pdev->name, pdev->id)) return -EEXIST;
  platform_device** p = &platform_bus;
  while (*p) p = &(*p)->next;
  pdev->next = nullptr;
  *p = pdev;
  if (!pdev->dev.init_name) {
    if (pdev->id == -1)
      strlcpy(pdev->id_name, pdev->name, sizeof(pdev->id_name));
    else
      snprintf(pdev->id_name, sizeof(pdev->id_name), "%s.%d", pdev->name, pdev->id);
    pdev->dev.init_name = pdev->id_name;
  }
  for (platform_driver* drv = platform_drivers; drv; drv = drv->next) platform_bind(drv, pdev);
  return 0;
}

int platform_device_register(platform_device* pdev) { return platform_device_add(pdev); }

void platform_device_del(platform_device* pdev) {
  for (platform_device** p = &platform_bus; *p; p = &(*p)->next) {
    if (*p == pdev) {
      *p = pdev->next;
      for (platform_driver* drv = platform_drivers; drv && pdev->dev.driver; drv = drv->next) {
        if (pdev->dev.driver != &drv->driver) continue;
        if (drv->remove) drv->remove(pdev);
        pdev->dev.driver = nullptr;
      }
      return;
    }
  }
}

platform_device* platform_device_alloc(const char* name, int id) {
  auto* obj = static_cast<platform_object*>(kzalloc(sizeof(platform_object), GFP_KERNEL));
  if (!obj) return nullptr;
  strlcpy(obj->name, name, sizeof(obj->name));
  obj->pdev.name = obj->name;
  obj->pdev.id = id;
  return &obj->pdev;
}

int platform_device_add_resources(platform_device* pdev, const resource* res, u32 num) {
  auto* copy = static_cast<resource*>(kmalloc(sizeof(resource) * num, GFP_KERNEL));
  if (!copy) return -ENOMEM;
  memcpy(copy, res, sizeof(resource) * num);
  kfree(pdev->resource);
  pdev->resource = copy;
  pdev->num_resources = num;
  return 0;
}

int platform_device_add_data(platform_device* pdev, const void* data, size_t size) {
  void* copy = kmalloc(size, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  memcpy(copy, data, size);
  kfree(pdev->dev.platform_data);
  pdev->dev.platform_data = copy;
  return 0;
}

// Frees a device made by platform_device_alloc that is not on the bus.
void platform_device_put(platform_device* pdev) {
  if (!pdev) return;
  kfree(pdev->resource);
  kfree(pdev->dev.platform_data);
  kfree(reinterpret_cast<platform_object*>(pdev));
}

platform_device* platform_device_find(const char* name, int id) {
  for (platform_device* p = platform_bus; p; p = p->next)
    if (!strcmp(p->name, name) && p->id == id) return p;
  return nullptr;
}

int platform_driver_register(platform_driver* drv) {
  if (!drv || !drv->driver.name) return -EINVAL;
  drv->next = platform_drivers;
  platform_drivers = drv;
  for (platform_device* p = platform_bus; p; p = p->next) platform_bind(drv, p);
  return 0;
}

void platform_driver_unregister(platform_driver* drv) {
  for (platform_driver** d = &platform_drivers; *d; d = &(*d)->next) {
    if (*d == drv) {
      *d = drv->next;
      break;
    }
  }
  for (platform_device* p = platform_bus; p; p = p->next) {
    if (p->dev.driver != &drv->driver) continue;
    if (drv->remove) drv->remove(p);
    p->dev.driver = nullptr;
  }
}

}  // namespace zelvo
