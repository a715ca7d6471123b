// Devices: names and messages.
#include <stdarg.h>

#include <zelvo/device.h>
#include <zelvo/kernel.h>

namespace zelvo {

void device_initialize(device* dev) {
  dev->devres_lock = spinlock{};
  INIT_LIST_HEAD(&dev->devres_head);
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

}  // namespace zelvo
