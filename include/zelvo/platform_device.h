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

}  // namespace zelvo
