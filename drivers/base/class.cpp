// Device classes, least form: a class is a named list of its registered
// devices, found again by device number. There is no sysfs side yet; the
// class's devnode rule is kept for the device-node creator.
#include <stdarg.h>

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>

namespace zelvo {

int __class_register(device_class* cls) {
  if (!cls || !cls->name) return -EINVAL;
  spin_lock_init(&cls->lock);
  INIT_LIST_HEAD(&cls->devices);
  cls->registered = true;
  return 0;
}

void class_unregister(device_class* cls) { cls->registered = false; }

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
  device_initialize(dev);
  kref_init(&dev->kref_);
  INIT_LIST_HEAD(&dev->class_node);
  return device_add(dev);
}

int device_add(device* dev) {
  if (!dev) return -EINVAL;
  device_class* cls = dev->class_;
  if (!cls) return 0;
  if (!cls->registered) return -EINVAL;
  get_device(dev);  // the class list's reference
  u32 flags = spin_lock_irqsave(&cls->lock);
  list_add_tail(&dev->class_node, &cls->devices);
  spin_unlock_irqrestore(&cls->lock, flags);
  return 0;
}

// A deleted device's list link is cleared: it is no longer registered.
void device_del(device* dev) {
  device_class* cls = dev->class_;
  bool listed = dev->class_node.next && !list_empty(&dev->class_node);
  if (cls && listed) {
    u32 flags = spin_lock_irqsave(&cls->lock);
    list_del(&dev->class_node);
    spin_unlock_irqrestore(&cls->lock, flags);
  }
  dev->class_node.next = dev->class_node.prev = nullptr;
  if (cls && listed) put_device(dev);
}

device* get_device(device* dev) {
  if (dev) kref_get(&dev->kref_);
  return dev;
}

namespace {

// The release may free the device itself, so the name goes after it.
void device_release(kref* k) {
  device* dev = container_of(k, device, kref_);
  char* name = dev->allocated_name;
  if (dev->type && dev->type->release) dev->type->release(dev);
  else if (dev->release) dev->release(dev);
  kfree(name);
}

void device_create_release(device* dev) { kfree(dev); }

}  // namespace

void put_device(device* dev) {
  if (dev) kref_put(&dev->kref_, device_release);
}

device* class_find_device_by_devt(device_class* cls, u32 devt) {
  if (!cls || !cls->registered) return nullptr;
  device* found = nullptr;
  u32 flags = spin_lock_irqsave(&cls->lock);
  device* dev;
  list_for_each_entry(dev, &cls->devices, class_node) {
    if (dev->devt == devt) {
      found = get_device(dev);
      break;
    }
  }
  spin_unlock_irqrestore(&cls->lock, flags);
  return found;
}

device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) return static_cast<device*>(ERR_PTR(-ENOMEM));
  dev->class_ = cls;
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
    put_device(dev);
    return static_cast<device*>(ERR_PTR(err));
  }
  return dev;
}

void device_destroy(device_class* cls, u32 devt) {
  device* dev = class_find_device_by_devt(cls, devt);
  if (!dev) return;
  put_device(dev);  // the search's reference
  device_unregister(dev);
}

}  // namespace zelvo
