// Device classes, least form: a class is a named list of its registered
// devices, found again by device number. There is no sysfs side yet; the
// class's devnode rule is kept for the device-node creator.
#include <zelvo/device.h>
#include <zelvo/errno.h>

namespace zelvo {

int class_register(device_class* cls) {
  if (!cls || !cls->name) return -EINVAL;
  spin_lock_init(&cls->lock);
  INIT_LIST_HEAD(&cls->devices);
  cls->registered = true;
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

void device_del(device* dev) {
  device_class* cls = dev->class_;
  if (!cls || list_empty(&dev->class_node)) return;
  u32 flags = spin_lock_irqsave(&cls->lock);
  list_del_init(&dev->class_node);
  spin_unlock_irqrestore(&cls->lock, flags);
  put_device(dev);
}

device* get_device(device* dev) {
  if (dev) kref_get(&dev->kref_);
  return dev;
}

namespace {
void device_release(kref* k) {
  device* dev = container_of(k, device, kref_);
  if (dev->release) dev->release(dev);
}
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

}  // namespace zelvo
