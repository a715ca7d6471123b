// The device model as drivers see it: devices with their directories in
// /sys, the buses that match them with drivers, the classes that group them
// for user space, and the resources a bound driver ties to a device.
#pragma once
#include <stdarg.h>
#include <zelvo/gfp.h>
#include <zelvo/klist.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysfs.h>
#include <zelvo/types.h>
namespace zelvo {
struct device;
struct device_driver;
struct device_class;
struct device_type;
struct bus_type;
struct module;
struct subsys_private;
struct driver_private;
struct device_private;
struct coherent_window;

// No power-management core runs; the records exist so that tables can be
// filled as drivers expect.
struct dev_pm_ops {
  int (*suspend)(device* dev);
  int (*resume)(device* dev);
  int (*poweroff)(device* dev);
  int (*restore)(device* dev);
  int (*runtime_suspend)(device* dev);
  int (*runtime_resume)(device* dev);
  int (*runtime_idle)(device* dev);
};
// The device's power-management state: the second word's bit 5 marks it
// initialised.
struct dev_pm_info {
  u32 words[6];
};
inline constexpr u32 DEV_PM_INITIALISED = 1u << 5;

struct device_dma_parameters {
  u32 max_segment_size;
  u32 segment_boundary_mask;
};

// A device attribute: show formats into a 4096-byte page, store parses the
// written text; both return a byte count or a negative error.
struct device_attribute {
  attribute attr;
  long (*show)(device* dev, device_attribute* attr, char* buf);
  long (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};
// An attribute whose show and store work on the variable it points at.
struct device_ext_attribute {
  device_attribute attr;
  void* var;
};
long device_show_ulong(device* dev, device_attribute* attr, char* buf);
long device_store_ulong(device* dev, device_attribute* attr, const char* buf, size_t count);
long device_show_int(device* dev, device_attribute* attr, char* buf);
long device_store_int(device* dev, device_attribute* attr, const char* buf, size_t count);
long device_show_bool(device* dev, device_attribute* attr, char* buf);
long device_store_bool(device* dev, device_attribute* attr, const char* buf, size_t count);

struct device {
  device* parent;
  device_private* p;
  kobject kobj;
  const char* init_name;  // becomes the name when the device is added
  const device_type* type;
  struct mutex mutex;  // held around probe, remove, unbind and shutdown
  bus_type* bus;
  device_driver* driver;
  void* platform_data;
  dev_pm_info power;
  u64* dma_mask;
  u64 coherent_dma_mask;
  device_dma_parameters* dma_parms;
  list_head dma_pools;  // the device's DMA pools (mm/dmapool)
  coherent_window* dma_mem;
  u32 devt;  // major in the top 12 bits; a device has a number when it is non-zero
  u32 id;
  spinlock devres_lock;
  list_head devres_head;
  klist_node knode_class;
  device_class* class_;
  const attribute_group** groups;
  void (*release)(device* dev);
};

struct uevent_env;
// A kind of device within a class or bus.
struct device_type {
  const char* name;
  const attribute_group** groups;
  int (*uevent)(device* dev, uevent_env* env);
  char* (*devnode)(device* dev, u16* mode);
  void (*release)(device* dev);
  const dev_pm_ops* pm;
};

// ---- Devices ----------------------------------------------------------------------
extern kset* devices_kset;
extern kobject* dev_kobj;
extern kobject* sysfs_dev_char_kobj;
extern kobject* sysfs_dev_block_kobj;
extern kobject* firmware_kobj;
extern int sysfs_deprecated;
extern int (*platform_notify)(device* dev);
extern int (*platform_notify_remove)(device* dev);

void device_initialize(device* dev);
int dev_set_name(device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int device_add(device* dev);
int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
device* device_create_vargs(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt,
                            va_list args);
void device_destroy(device_class* cls, u32 devt);
int device_rename(device* dev, const char* new_name);
int device_move(device* dev, device* new_parent);
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
device* device_find_child(device* parent, void* data, int (*match)(device* dev, void* data));
int device_create_file(device* dev, const device_attribute* attr);
void device_remove_file(device* dev, const device_attribute* attr);
int device_create_bin_file(device* dev, const bin_attribute* attr);
void device_remove_bin_file(device* dev, const bin_attribute* attr);
int device_schedule_callback_owner(device* dev, void (*func)(device* dev), module* owner);
// The attribute file of that name in the device's own directory, or null.
device_attribute* device_find_attribute(device* dev, const char* name);
device* __root_device_register(const char* name, module* owner);
inline device* root_device_register(const char* name) { return __root_device_register(name, nullptr); }
void root_device_unregister(device* root);
// The node name of the device in the device-node tree; *tmp receives an
// allocated name the caller frees (null when the device name is used).
const char* device_get_devnode(device* dev, u16* mode, const char** tmp);
void device_shutdown();

inline bool device_is_registered(const device* dev) { return dev->kobj.state_in_sysfs; }
inline const char* dev_name(const device* dev) {
  if (dev->init_name) return dev->init_name;
  return dev->kobj.name ? dev->kobj.name : "";
}
inline void device_lock(device* dev) { mutex_lock(&dev->mutex); }
inline void device_unlock(device* dev) { mutex_unlock(&dev->mutex); }
int dev_set_drvdata(device* dev, void* data);
void* dev_get_drvdata(const device* dev);
inline device* kobj_to_dev(kobject* kobj) { return container_of(kobj, device, kobj); }

// The driver's name, else the bus's, else the class's, else "".
const char* dev_driver_string(const device* dev);
// Messages prefixed with the driver's and the device's names.
int dev_printk(const char* level, const device* dev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int dev_printk_emit(int level, const device* dev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args);
int dev_emerg(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int dev_alert(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int dev_crit(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int dev_err(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int dev_warn(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int dev_notice(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int _dev_info(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#define dev_info(dev, fmt, ...) ::zelvo::_dev_info(dev, fmt, ##__VA_ARGS__)

// ---- Buses and drivers ------------------------------------------------------------
struct bus_attribute {
  attribute attr;
  long (*show)(bus_type* bus, char* buf);
  long (*store)(bus_type* bus, const char* buf, size_t count);
};
struct driver_attribute {
  attribute attr;
  long (*show)(device_driver* drv, char* buf);
  long (*store)(device_driver* drv, const char* buf, size_t count);
};

struct bus_type {
  const char* name;
  const char* dev_name;  // base of the names of devices added without one
  device* dev_root;
  bus_attribute* bus_attrs;        // each table ends with an empty name
  device_attribute* dev_attrs;
  driver_attribute* drv_attrs;
  int (*match)(device* dev, device_driver* drv);
  int (*uevent)(device* dev, uevent_env* env);
  int (*probe)(device* dev);
  int (*remove)(device* dev);
  void (*shutdown)(device* dev);
  int (*suspend)(device* dev, u32 state);
  int (*resume)(device* dev);
  const dev_pm_ops* pm;
  void* reserved;
  subsys_private* p;
};

struct device_driver {
  const char* name;
  bus_type* bus;
  module* owner;
  const char* mod_name;
  bool suppress_bind_attrs;
  void* reserved[2];
  int (*probe)(device* dev);
  int (*remove)(device* dev);
  void (*shutdown)(device* dev);
  int (*suspend)(device* dev, u32 state);
  int (*resume)(device* dev);
  const attribute_group** groups;
  const dev_pm_ops* pm;
  driver_private* p;
};

// Bus notifier events, with the device as data.
enum : u32 {
  BUS_NOTIFY_ADD_DEVICE = 1,
  BUS_NOTIFY_DEL_DEVICE = 2,
  BUS_NOTIFY_BIND_DRIVER = 3,
  BUS_NOTIFY_BOUND_DRIVER = 4,
  BUS_NOTIFY_UNBIND_DRIVER = 5,
  BUS_NOTIFY_UNBOUND_DRIVER = 6,
};

struct subsys_interface {
  const char* name;
  bus_type* subsys;
  list_head node;
  int (*add_dev)(device* dev, subsys_interface* sif);
  int (*remove_dev)(device* dev, subsys_interface* sif);
};

struct subsys_dev_iter {
  klist_iter ki;
  const device_type* type;
};

extern kset* system_kset;
int __bus_register(bus_type* bus, void* key);
inline int bus_register(bus_type* bus) { return __bus_register(bus, nullptr); }
void bus_unregister(bus_type* bus);
int subsys_system_register(bus_type* subsys, const attribute_group** groups);
int bus_create_file(bus_type* bus, bus_attribute* attr);
void bus_remove_file(bus_type* bus, bus_attribute* attr);
int bus_register_notifier(bus_type* bus, notifier_block* nb);
int bus_unregister_notifier(bus_type* bus, notifier_block* nb);
kset* bus_get_kset(bus_type* bus);
klist* bus_get_device_klist(bus_type* bus);
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data));
int bus_for_each_drv(bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver* drv, void* data));
device* bus_find_device(bus_type* bus, device* start, void* data, int (*match)(device* dev, void* data));
device* bus_find_device_by_name(bus_type* bus, device* start, const char* name);
device* subsys_find_device_by_id(bus_type* subsys, u32 id, device* hint);
void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start, const device_type* type);
device* subsys_dev_iter_next(subsys_dev_iter* iter);
void subsys_dev_iter_exit(subsys_dev_iter* iter);
int bus_rescan_devices(bus_type* bus);
int device_reprobe(device* dev);
int bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b));
int subsys_interface_register(subsys_interface* sif);
void subsys_interface_unregister(subsys_interface* sif);

int driver_register(device_driver* drv);
void driver_unregister(device_driver* drv);
device_driver* driver_find(const char* name, bus_type* bus);
int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device* dev, void* data));
device* driver_find_device(device_driver* drv, device* start, void* data, int (*match)(device* dev, void* data));
int driver_create_file(device_driver* drv, const driver_attribute* attr);
void driver_remove_file(device_driver* drv, const driver_attribute* attr);

// ---- Binding ----------------------------------------------------------------------
inline constexpr int EPROBE_DEFER = 517;
int device_attach(device* dev);
int driver_attach(device_driver* drv);
int driver_probe_device(device_driver* drv, device* dev);
int device_bind_driver(device* dev);
void device_release_driver(device* dev);
void driver_detach(device_driver* drv);
void driver_deferred_probe_del(device* dev);

// ---- Classes ----------------------------------------------------------------------
struct class_attribute {
  attribute attr;
  long (*show)(device_class* cls, class_attribute* attr, char* buf);
  long (*store)(device_class* cls, class_attribute* attr, const char* buf, size_t count);
  const void* (*namespace_)(device_class* cls, const class_attribute* attr);
};
struct class_attribute_string {
  class_attribute attr;
  const char* str;
};
long show_class_attr_string(device_class* cls, class_attribute* attr, char* buf);

struct device_class {
  const char* name;
  module* owner;
  class_attribute* class_attrs;        // each table ends with an empty name
  device_attribute* dev_attrs;
  bin_attribute* dev_bin_attrs;
  kobject* dev_kobj;  // /sys/dev/char when left null
  int (*dev_uevent)(device* dev, uevent_env* env);
  char* (*devnode)(device* dev, u16* mode);
  void (*class_release)(device_class* cls);
  void (*dev_release)(device* dev);
  int (*suspend)(device* dev, u32 state);
  int (*resume)(device* dev);
  const ns_type_operations* ns_type;
  const void* (*namespace_)(device* dev);
  const dev_pm_ops* pm;
  subsys_private* p;  // null while unregistered
};

struct class_interface {
  list_head node;
  device_class* class_;
  int (*add_dev)(device* dev, class_interface* intf);
  void (*remove_dev)(device* dev, class_interface* intf);
};

struct class_compat {
  kobject* kobj;
};

struct class_dev_iter {
  klist_iter ki;
  const device_type* type;
};

extern kset* class_kset;
int __class_register(device_class* cls, void* key);
inline int class_register(device_class* cls) { return __class_register(cls, nullptr); }
void class_unregister(device_class* cls);
device_class* __class_create(module* owner, const char* name, void* key);
inline device_class* class_create(module* owner, const char* name) { return __class_create(owner, name, nullptr); }
void class_destroy(device_class* cls);
int class_create_file(device_class* cls, const class_attribute* attr);
void class_remove_file(device_class* cls, const class_attribute* attr);
void class_dev_iter_init(class_dev_iter* iter, device_class* cls, device* start, const device_type* type);
device* class_dev_iter_next(class_dev_iter* iter);
void class_dev_iter_exit(class_dev_iter* iter);
int class_for_each_device(device_class* cls, device* start, void* data, int (*fn)(device* dev, void* data));
device* class_find_device(device_class* cls, device* start, const void* data,
                          int (*match)(device* dev, const void* data));
// The class's device with that number, with a reference; null if none.
device* class_find_device_by_devt(device_class* cls, u32 devt);
int class_interface_register(class_interface* intf);
void class_interface_unregister(class_interface* intf);
class_compat* class_compat_register(const char* name);
void class_compat_unregister(class_compat* cls);
int class_compat_create_link(class_compat* cls, device* dev, device* device_link);
void class_compat_remove_link(class_compat* cls, device* dev, device* device_link);

// ---- Managed resources ------------------------------------------------------------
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
// Calls fn on every matching record, newest first, under the list's lock.
void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device* dev, void* res, void* data), void* data);
// Every record is released, the newest first. Returns how many there were
// (groups not counted), or -ENODEV for a device never initialised.
int devres_release_all(device* dev);
void* devres_open_group(device* dev, void* id, gfp_t gfp);
void devres_close_group(device* dev, void* id);
void devres_remove_group(device* dev, void* id);
int devres_release_group(device* dev, void* id);
void* devm_kzalloc(device* dev, size_t size, gfp_t gfp);
void devm_kfree(device* dev, void* p);
int devm_gpio_request(device* dev, unsigned gpio, const char* label);
int devm_gpio_request_one(device* dev, unsigned gpio, unsigned long flags, const char* label);
void devm_gpio_free(device* dev, unsigned int gpio);

// The driver model's start-up, before the initcall levels.
int driver_init();
}  // namespace zelvo
