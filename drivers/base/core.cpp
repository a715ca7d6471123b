// Devices: names, messages and attribute files.
#include <stdarg.h>

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>

namespace zelvo {

void device_initialize(device* dev) {
  dev->devres_lock = spinlock{};
  INIT_LIST_HEAD(&dev->devres_head);
  INIT_LIST_HEAD(&dev->dma_pools);
}

const char* dev_driver_string(const device* dev) {
  return dev->driver && dev->driver->name ? dev->driver->name : "";
}

int dev_printk(const char* level, const device* dev, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  nested_format text{fmt, &args};
  int n = printk("%s%s %s: %pV", level, dev_driver_string(dev), dev_name(dev), &text);
  va_end(args);
  return n;
}

int device_create_file(device* dev, device_attribute* attr) {
  if (!dev || !attr) return -EINVAL;
  if (device_find_attribute(dev, attr->attr.name)) return -EEXIST;
  if (dev->nr_attrs == DEVICE_MAX_ATTRS) return -ENOMEM;
  dev->attrs[dev->nr_attrs++] = attr;
  return 0;
}

void device_remove_file(device* dev, device_attribute* attr) {
  if (!dev || !attr) return;
  for (int i = 0; i < dev->nr_attrs; ++i) {
    if (dev->attrs[i] != attr) continue;
    memmove(&dev->attrs[i], &dev->attrs[i + 1], (dev->nr_attrs - i - 1) * sizeof(dev->attrs[0]));
    --dev->nr_attrs;
    return;
  }
}

device_attribute* device_find_attribute(device* dev, const char* name) {
  for (int i = 0; i < dev->nr_attrs; ++i)
    if (!strcmp(dev->attrs[i]->attr.name, name)) return dev->attrs[i];
  return nullptr;
}

}  // namespace zelvo
