// Test support of the driver model: the start-up steps that driver_init
// takes at boot (the test runner skips it), without the device-node
// thread, which tests start themselves where they need it.
#pragma once

#include <zelvo/cpu.h>
#include <zelvo/device.h>
#include <zelvo/kernel.h>
#include <zelvo/open_calls.h>
#include <zelvo/string.h>
#include <zelvo/platform_device.h>

#include "base.h"

namespace zelvo::ktest {

inline void driver_model_up() {
  if (devices_kset) return;
  devices_init();
  buses_init();
  classes_init();
  firmware_kobj = kobject_create_and_add("firmware", nullptr);
  platform_bus_init();
  cpu_dev_init();
}

}  // namespace zelvo::ktest
