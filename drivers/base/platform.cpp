// The platform bus: devices the board declares, kept in registration order.
// Drivers bind to them once the driver core runs.
#include <zelvo/errno.h>
#include <zelvo/platform_device.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

platform_device* platform_bus;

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
  return 0;
}

int platform_device_register(platform_device* pdev) { return platform_device_add(pdev); }

void platform_device_del(platform_device* pdev) {
  for (platform_device** p = &platform_bus; *p; p = &(*p)->next) {
    if (*p == pdev) {
      *p = pdev->next;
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

}  // namespace zelvo
