// The device core's own shared pieces: its kobject type, uevent operations,
// the attributes every device gets, and the placement of directories.
#pragma once
#include <zelvo/device.h>

namespace zelvo {

extern ktype device_ktype;
extern const uevent_ops device_uevent_ops;
extern device_attribute dev_attr_uevent;
extern device_attribute dev_attr_dev;

void device_release(kobject* kobj);
kobject* get_device_parent(device* dev, device* parent);
void cleanup_glue_dir(device* dev, kobject* glue_dir);
// Step 11 of adding a device (class, type and device attributes) and its
// undoing.
int device_add_attrs(device* dev);
void device_remove_attrs(device* dev);
int device_add_groups(device* dev, const attribute_group** groups);
void device_remove_groups(device* dev, const attribute_group** groups);

}  // namespace zelvo
