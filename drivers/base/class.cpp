// Device classes and class devices: a class keeps the list of its
// registered devices so that a device number can be found again and the
// class's power hooks reach every member. Sysfs directories, uevents and
// device nodes are not made for them yet.
#include <stdarg.h>

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {
mutex class_mutex;  // guards every class's device list
}

int __class_register(device_class* cls) {
  mutex_guard guard(&class_mutex);
  INIT_LIST_HEAD(&cls->devices);
  cls->registered = true;
  return 0;
}

void class_unregister(device_class* cls) {
  mutex_guard guard(&class_mutex);
  cls->registered = false;
}

int dev_set_name(device* dev, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* name = kvasprintf(GFP_KERNEL, fmt, args);
  va_end(args);
  if (!name) return -ENOMEM;
  kfree(dev->allocated_name);
  dev->allocated_name = name;
  dev->init_name = name;
  return 0;
}

int device_register(device* dev) {
  if (!dev->init_name || !*dev->init_name) return -EINVAL;
  if (!dev->devres_head.next) device_initialize(dev);
  mutex_guard guard(&class_mutex);
  if (dev->cls && dev->cls->registered) {
    list_add_tail(&dev->class_node, &dev->cls->devices);
  } else {
    INIT_LIST_HEAD(&dev->class_node);  // registered, but in no class list
  }
  return 0;
}

void device_unregister(device* dev) {
  {
    mutex_guard guard(&class_mutex);
    list_del(&dev->class_node);
    dev->class_node.next = dev->class_node.prev = nullptr;
  }
  char* name = dev->allocated_name;
  void (*release)(device*) = dev->type && dev->type->release ? dev->type->release : dev->release;
  if (release) release(dev);
  kfree(name);
}

namespace {
void device_create_release(device* dev) { kfree(dev); }
}

device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) return static_cast<device*>(ERR_PTR(-ENOMEM));
  device_initialize(dev);
  dev->cls = cls;
  dev->parent = parent;
  dev->devt = devt;
  dev->driver_data = drvdata;
  dev->release = device_create_release;
  va_list args;
  va_start(args, fmt);
  char* name = kvasprintf(GFP_KERNEL, fmt, args);
  va_end(args);
  if (!name) {
    kfree(dev);
    return static_cast<device*>(ERR_PTR(-ENOMEM));
  }
  dev->allocated_name = name;
  dev->init_name = name;
  int err = device_register(dev);
  if (err) {
    kfree(name);
    kfree(dev);
    return static_cast<device*>(ERR_PTR(err));
  }
  return dev;
}

device* class_find_device_by_devt(device_class* cls, u32 devt) {
  mutex_guard guard(&class_mutex);
  if (!cls->registered) return nullptr;
  device* dev;
  list_for_each_entry(dev, &cls->devices, class_node) {
    if (dev->devt == devt) return dev;
  }
  return nullptr;
}

void device_destroy(device_class* cls, u32 devt) {
  device* dev = class_find_device_by_devt(cls, devt);
  if (dev) device_unregister(dev);
}

}  // namespace zelvo
