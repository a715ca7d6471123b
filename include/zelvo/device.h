// Devices of the device model and their sysfs attribute files.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct device;

// One sysfs attribute: its file name and mode.
struct attribute {
  const char* name;
  u16 mode;
};

// A device attribute: show formats into a 4096-byte page, store parses the
// written text; both return a byte count or a negative error.
struct device_attribute {
  attribute attr;
  long (*show)(device* dev, device_attribute* attr, char* buf);
  long (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};

inline constexpr int DEVICE_MAX_ATTRS = 48;

struct device {
  device* parent;
  const char* init_name;
  void* platform_data;
  u64* dma_mask;
  u64 coherent_dma_mask;
  void (*release)(device* dev);
  // The attribute files created on the device, until sysfs holds them.
  device_attribute* attrs[DEVICE_MAX_ATTRS];
  int nr_attrs;
};

// Creates one attribute file of the device; 0, -EEXIST for a name already
// used, -ENOMEM when the device can hold no more.
int device_create_file(device* dev, device_attribute* attr);
// The device's attribute of that name, or null.
device_attribute* device_find_attribute(device* dev, const char* name);

}  // namespace zelvo
