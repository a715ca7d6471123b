// Platform devices: the SoC's on-chip blocks and other devices that no bus
// can discover, described by the board with fixed windows and interrupts,
// and the drivers that bind to them by name.
#pragma once

#include <zelvo/device.h>
#include <zelvo/ioport.h>

namespace zelvo {

inline constexpr int PLATFORM_DEVID_NONE = -1;
inline constexpr int PLATFORM_DEVID_AUTO = -2;
inline constexpr size_t PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
  char name[PLATFORM_NAME_SIZE];
  unsigned long driver_data;
};

struct mfd_cell;

struct platform_device {
  const char* name;
  int id;  // -1: the only instance; -2: chosen when the device is added
  bool id_auto;
  alignas(8) device dev;
  u32 num_resources;
  resource* resource;
  const platform_device_id* id_entry;
  mfd_cell* mfd_cell;
};

inline platform_device* to_platform_device(device* dev) { return container_of(dev, platform_device, dev); }

struct platform_device_info {
  device* parent;
  const char* name;
  int id;
  const resource* res;
  u32 num_res;
  const void* data;
  size_t size_data;
  alignas(8) u64 dma_mask;
};

extern device platform_bus;
extern bus_type platform_bus_type;

platform_device* platform_device_alloc(const char* name, int id);
int platform_device_add_resources(platform_device* pdev, const resource* res, u32 num);
int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
int platform_device_add(platform_device* pdev);
int platform_device_register(platform_device* pdev);
void platform_device_del(platform_device* pdev);
void platform_device_unregister(platform_device* pdev);
void platform_device_put(platform_device* pdev);
platform_device* platform_device_register_full(const platform_device_info* info);
int platform_add_devices(platform_device** devs, int num);
resource* platform_get_resource(platform_device* pdev, u32 type, u32 num);
int platform_get_irq(platform_device* pdev, u32 num);
resource* platform_get_resource_byname(platform_device* pdev, u32 type, const char* name);
int platform_get_irq_byname(platform_device* pdev, const char* name);
u64 dma_get_required_mask();

struct platform_driver {
  int (*probe)(platform_device* pdev);
  int (*remove)(platform_device* pdev);
  void (*shutdown)(platform_device* pdev);
  int (*suspend)(platform_device* pdev, u32 state);
  int (*resume)(platform_device* pdev);
  device_driver driver;
  const platform_device_id* id_table;
};

inline platform_driver* to_platform_driver(device_driver* drv) { return container_of(drv, platform_driver, driver); }

int platform_driver_register(platform_driver* drv);
void platform_driver_unregister(platform_driver* drv);
int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device* pdev));
platform_device* platform_create_bundle(platform_driver* driver, int (*probe)(platform_device* pdev),
                                        const resource* res, u32 n_res, const void* data, size_t size);

// The registered device of that name and instance number, with no reference
// kept, or null.
platform_device* platform_device_find(const char* name, int id);

}  // namespace zelvo

namespace zelvo {

// ---- Early platform drivers -------------------------------------------------------
// Drivers that probe platform devices from boot-option handlers, before the
// device model exists. Nothing in this system registers one.
inline constexpr int EARLY_PLATFORM_ID_UNSET = -2;
inline constexpr int EARLY_PLATFORM_ID_ERROR = -3;

struct early_platform_driver {
  const char* class_str;
  platform_driver* pdrv;
  list_head list;
  int requested_id;
  char* buffer;
  int bufsize;
};

void early_platform_add_devices(platform_device** devs, int num);
int early_platform_driver_register(early_platform_driver* epdrv, char* buf);
void early_platform_driver_register_all(char* class_str);
int early_platform_driver_probe(const char* class_str, int nr_probe, int user_only);
// Empties the early device list; the device model starts right after.
void early_platform_cleanup();

}  // namespace zelvo
