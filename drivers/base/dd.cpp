// Binding drivers to devices: probing from either side, the sysfs links of
// a binding, unbinding, the count of probes in progress that the root
// mount waits on, and deferred probing: devices whose probe asked to be
// retried wait on a list and are tried again after every later binding,
// and once at the end of start-up.
#include <asm/atomic.h>
#include <zelvo/async.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/device_probe.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

#include "base.h"

namespace zelvo {

namespace {

atomic_t probe_count;
waitqueue_head probe_waitqueue;
bool probe_waitqueue_ready;

waitqueue_head* probe_wq() {
  if (!probe_waitqueue_ready) {
    init_waitqueue_head(&probe_waitqueue);
    probe_waitqueue_ready = true;
  }
  return &probe_waitqueue;
}

// ---- Deferred probing --------------------------------------------------------------

struct mutex deferred_probe_mutex;
list_head deferred_probe_pending_list = {&deferred_probe_pending_list, &deferred_probe_pending_list};
list_head deferred_probe_active_list = {&deferred_probe_active_list, &deferred_probe_active_list};
workqueue* deferred_wq;
bool driver_deferred_probe_enable;

void deferred_probe_work_func(work_struct*) {
  mutex_lock(&deferred_probe_mutex);
  while (!list_empty(&deferred_probe_active_list)) {
    device_private* priv = list_entry(deferred_probe_active_list.next, device_private, deferred_probe);
    device* dev = get_device(priv->dev);
    list_del_init(&priv->deferred_probe);
    mutex_unlock(&deferred_probe_mutex);
    bus_probe_device(dev);
    mutex_lock(&deferred_probe_mutex);
    put_device(dev);
  }
  mutex_unlock(&deferred_probe_mutex);
}

work_struct deferred_probe_work = {};
bool deferred_probe_work_ready;

void driver_deferred_probe_add(device* dev) {
  mutex_lock(&deferred_probe_mutex);
  if (list_empty(&dev->p->deferred_probe)) list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
  mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger() {
  if (!driver_deferred_probe_enable) return;
  mutex_lock(&deferred_probe_mutex);
  while (!list_empty(&deferred_probe_pending_list))
    list_move_tail(deferred_probe_pending_list.next, &deferred_probe_active_list);
  mutex_unlock(&deferred_probe_mutex);
  queue_work(deferred_wq, &deferred_probe_work);
}


// ---- Completing and undoing a binding ----------------------------------------------------

void driver_bound(device* dev) {
  if (klist_node_attached(&dev->p->knode_driver)) {
    printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
    return;
  }
  klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
  driver_deferred_probe_del(dev);
  driver_deferred_probe_trigger();
  bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
}

int really_probe(device* dev, device_driver* drv) {
  atomic_inc(&probe_count);
  WARN_ON(!list_empty(&dev->devres_head));
  dev->driver = drv;
  int ret = 0;
  if (driver_sysfs_add(dev)) {
    printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
    goto probe_failed;
  }
  if (dev->bus->probe)
    ret = dev->bus->probe(dev);
  else if (drv->probe)
    ret = drv->probe(dev);
  if (ret) goto probe_failed;
  driver_bound(dev);
  ret = 1;
  goto done;

probe_failed:
  devres_release_all(dev);
  driver_sysfs_remove(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  if (ret == -EPROBE_DEFER) {
    dev_info(dev, "Driver %s requests probe deferral\n", drv->name);
    driver_deferred_probe_add(dev);
  } else if (ret != -ENODEV && ret != -ENXIO) {
    printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
  }
  ret = 0;
done:
  atomic_sub(1, &probe_count);
  wake_up(probe_wq());
  return ret;
}

int __device_attach(device_driver* drv, void* data) {
  auto* dev = static_cast<device*>(data);
  if (!driver_match_device(drv, dev)) return 0;
  return driver_probe_device(drv, dev);
}

int __driver_attach(device* dev, void* data) {
  auto* drv = static_cast<device_driver*>(data);
  if (!driver_match_device(drv, dev)) return 0;
  if (dev->parent) device_lock(dev->parent);
  device_lock(dev);
  if (!dev->driver) driver_probe_device(drv, dev);
  device_unlock(dev);
  if (dev->parent) device_unlock(dev->parent);
  return 0;
}

}  // namespace

int deferred_probe_initcall() {
  if (!deferred_probe_work_ready) {
    INIT_WORK(&deferred_probe_work, deferred_probe_work_func);
    deferred_probe_work_ready = true;
  }
  if (!deferred_wq) deferred_wq = alloc_workqueue("deferwq", WQF_UNBOUND | WQF_MEM_RECLAIM, 1);
  if (WARN_ON(!deferred_wq)) return -ENOMEM;
  driver_deferred_probe_enable = true;
  driver_deferred_probe_trigger();
  flush_workqueue(deferred_wq);
  return 0;
}
late_initcall(deferred_probe_initcall);

void driver_deferred_probe_del(device* dev) {
  if (!dev->p) return;
  mutex_lock(&deferred_probe_mutex);
  if (!list_empty(&dev->p->deferred_probe)) list_del_init(&dev->p->deferred_probe);
  mutex_unlock(&deferred_probe_mutex);
}

int driver_sysfs_add(device* dev) {
  bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
  int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
  if (ret == 0) {
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret) sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
  }
  return ret;
}

void driver_sysfs_remove(device* dev) {
  device_driver* drv = dev->driver;
  if (!drv) return;
  sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
  sysfs_remove_link(&dev->kobj, "driver");
}

int device_bind_driver(device* dev) {
  int ret = driver_sysfs_add(dev);
  if (!ret) driver_bound(dev);
  return ret;
}

int driver_probe_device(device_driver* drv, device* dev) {
  if (!device_is_registered(dev)) return -ENODEV;
  return really_probe(dev, drv);
}

int device_attach(device* dev) {
  int ret = 0;
  device_lock(dev);
  if (dev->driver) {
    if (klist_node_attached(&dev->p->knode_driver)) {
      ret = 1;
    } else {
      ret = device_bind_driver(dev);
      if (ret == 0) {
        ret = 1;
      } else {
        dev->driver = nullptr;
        ret = 0;
      }
    }
  } else if (!dev->bus) {
    ret = -EINVAL;
  } else {
    ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
  }
  device_unlock(dev);
  return ret;
}

int driver_attach(device_driver* drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

void __device_release_driver(device* dev) {
  device_driver* drv = dev->driver;
  if (!drv) return;
  driver_sysfs_remove(dev);
  bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
  if (dev->bus && dev->bus->remove)
    dev->bus->remove(dev);
  else if (drv->remove)
    drv->remove(dev);
  devres_release_all(dev);
  dev->driver = nullptr;
  dev_set_drvdata(dev, nullptr);
  klist_remove(&dev->p->knode_driver);
  bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
}

void device_release_driver(device* dev) {
  device_lock(dev);
  __device_release_driver(dev);
  device_unlock(dev);
}

void driver_detach(device_driver* drv) {
  for (;;) {
    spin_lock(&drv->p->klist_devices.k_lock);
    if (list_empty(&drv->p->klist_devices.k_list)) {
      spin_unlock(&drv->p->klist_devices.k_lock);
      break;
    }
    device_private* priv = list_entry(drv->p->klist_devices.k_list.prev, device_private, knode_driver.n_node);
    device* dev = get_device(priv->dev);
    spin_unlock(&drv->p->klist_devices.k_lock);
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    if (dev->driver == drv) __device_release_driver(dev);
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    put_device(dev);
  }
}

int dev_set_drvdata(device* dev, void* data) {
  if (!dev->p && device_private_init(dev)) return -ENOMEM;
  dev->p->driver_data = data;
  return 0;
}

void* dev_get_drvdata(const device* dev) { return dev && dev->p ? dev->p->driver_data : nullptr; }

void wait_for_device_probe() {
  wait_event(probe_wq(), [] { return atomic_read(&probe_count) == 0; });
  async_synchronize_full();
}

int driver_probe_done() { return atomic_read(&probe_count) ? -EBUSY : 0; }

}  // namespace zelvo
