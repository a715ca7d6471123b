// Platform devices: the SoC's peripherals, declared by the board.
#pragma once

#include <zelvo/device.h>
#include <zelvo/ioport.h>

namespace zelvo {

struct platform_device {
  const char* name;
  int id;  // instance number, -1 for none
  device dev;
  u32 num_resources;
  resource* resource;
  platform_device* next;  // on the platform bus
  char id_name[32];       // "name.id" (or "name" for id -1): the device's name once added
};

int platform_device_register(platform_device* pdev);
platform_device* platform_device_alloc(const char* name, int id);
int platform_device_add_resources(platform_device* pdev, const resource* res, u32 num);
int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
int platform_device_add(platform_device* pdev);
void platform_device_put(platform_device* pdev);
// Takes a registered device off the bus (it is not freed).
void platform_device_del(platform_device* pdev);

// The registered device of that name and instance number, or null.
platform_device* platform_device_find(const char* name, int id);

// A driver for platform devices of its name. So far binding is by name only:
// registering the driver probes every unbound device of that name, and a
// device added later is probed by a registered driver of its name.
struct platform_driver {
  int (*probe)(platform_device* pdev);
  int (*remove)(platform_device* pdev);
  int (*suspend)(platform_device* pdev, u32 state);
  int (*resume)(platform_device* pdev);
  device_driver driver;
  platform_driver* next;  // registered drivers
};

int platform_driver_register(platform_driver* drv);
// Removes the driver from its devices (remove) and forgets it.
void platform_driver_unregister(platform_driver* drv);

}  // namespace zelvo
