// The device model as drivers see it. Only what is used so far: a device's
// name, parent and platform data, its driver's name, its list of managed
// resources (devres), released in reverse order when the driver detaches,
// and its attribute files, kept on the device until sysfs holds them.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysfs.h>
#include <zelvo/types.h>

namespace zelvo {

struct device_driver {
  const char* name;
};

struct device;
struct device_class;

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
  device_driver* driver;
  void* platform_data;
  u64* dma_mask;
  u64 coherent_dma_mask;
  void (*release)(device* dev);
  spinlock devres_lock;
  list_head devres_head;
  list_head dma_pools;  // the device's DMA pools (mm/dmapool)
  // The attribute files created on the device, until sysfs holds them.
  device_attribute* attrs[DEVICE_MAX_ATTRS];
  int nr_attrs;
  // Class devices: the device number, the class, the attribute groups and
  // the driver's data, the link in the class's list and the references.
  u32 devt;
  device_class* class_;
  const attribute_group** groups;
  void* driver_data;
  list_head class_node;
  kref kref_;
};

// ---- Classes (least form: a named list of devices) --------------------------------

struct device_class {
  const char* name;
  // The mode of a device's node (set *mode) and an optional node name.
  char* (*devnode)(device* dev, u16* mode);
  spinlock lock;
  list_head devices;
  bool registered;
};

int class_register(device_class* cls);
// Initialises the device (a reference of 1) and adds it; 0 or an error.
int device_register(device* dev);
int device_add(device* dev);
void device_del(device* dev);
device* get_device(device* dev);
// Drops a reference; the last one calls release.
void put_device(device* dev);
inline void device_unregister(device* dev) {
  device_del(dev);
  put_device(dev);
}
// The device of the class with that number, with a reference; null if none.
device* class_find_device_by_devt(device_class* cls, u32 devt);
inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }

// Creates one attribute file of the device; 0, -EEXIST for a name already
// used, -ENOMEM when the device can hold no more.
int device_create_file(device* dev, device_attribute* attr);
// Removes an attribute file created on the device; nothing when absent.
void device_remove_file(device* dev, device_attribute* attr);
// The device's attribute of that name, or null.
device_attribute* device_find_attribute(device* dev, const char* name);

// Prepares the device's managed-resource list.
void device_initialize(device* dev);
inline const char* dev_name(const device* dev) { return dev->init_name ? dev->init_name : ""; }
// The driver's name, or "" without a driver.
const char* dev_driver_string(const device* dev);

// Messages prefixed with the driver's and the device's names.
int dev_printk(const char* level, const device* dev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define dev_err(dev, fmt, ...) ::zelvo::dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) ::zelvo::dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)

// ---- Managed resources ------------------------------------------------------

using dr_release_t = void (*)(device* dev, void* res);
using dr_match_t = int (*)(device* dev, void* res, void* match_data);

// A zeroed record of size bytes of data, not yet attached; null when memory
// runs out. The record is known by its data pointer.
void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
// Frees a record that was never attached.
void devres_free(void* res);
// Attaches the record at the end of dev's list.
void devres_add(device* dev, void* res);
// The data of the most recently added record with this release function
// for which match (when given) is true; null when there is none.
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// The record devres_find would return, or else new_res, attached (and then
// returned); a new_res that is not used is freed.
void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data);
// Detaches the record devres_find would return, without freeing it.
void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Detaches and frees it without running its release: 0, or -ENOENT.
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Detaches it, runs its release and frees it: 0, or -ENOENT.
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// The driver detaches: every record is released, the newest first. Returns
// how many there were.
int devres_release_all(device* dev);

}  // namespace zelvo
