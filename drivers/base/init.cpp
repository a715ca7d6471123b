// The driver model's start-up, called before the initcall levels: the
// device-node tree, the /sys roots of devices, buses, classes and firmware,
// the platform bus and the CPU subsystem.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>

#include "base.h"

namespace zelvo {

kobject* firmware_kobj;

namespace {

int firmware_init() {
  firmware_kobj = kobject_create_and_add("firmware", nullptr);
  return firmware_kobj ? 0 : -ENOMEM;
}

}  // namespace

int driver_init() {
  devtmpfs_init();
  devices_init();
  buses_init();
  classes_init();
  firmware_init();
  platform_bus_init();
  cpu_dev_init();
  return 0;
}

}  // namespace zelvo
