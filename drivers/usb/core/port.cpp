// Port devices: every port of a hub, root hubs included, appears as a
// device "port%d" below the hub's interface, showing its connect type and
// linked with the device on it.
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

usb_port* to_usb_port(device* dev) { return container_of(dev, usb_port, dev); }

long show_connect_type(device* dev, device_attribute*, char* buf) {
  const char* type;
  switch (to_usb_port(dev)->connect_type) {
    case USB_PORT_CONNECT_TYPE_HOT_PLUG: type = "hotplug"; break;
    case USB_PORT_CONNECT_TYPE_HARD_WIRED: type = "hardwired"; break;
    case USB_PORT_NOT_USED: type = "not used"; break;
    default: type = "unknown"; break;
  }
  return sprintf(buf, "%s\n", type);
}

device_attribute dev_attr_connect_type = {{"connect_type", 0444}, show_connect_type, nullptr};
attribute* port_dev_attrs[] = {&dev_attr_connect_type.attr, nullptr};
attribute_group port_dev_attr_grp = {nullptr, nullptr, port_dev_attrs};
const attribute_group* port_dev_group[] = {&port_dev_attr_grp, nullptr};

// The port device udev hangs on; null for a root hub.
usb_port* port_of(usb_device* udev) {
  return udev->parent ? usb_hub_port_device(udev->parent, udev->portnum) : nullptr;
}

void usb_port_device_release(device* dev) { kfree(to_usb_port(dev)); }

const dev_pm_ops usb_port_pm_ops = {};

const device_type usb_port_device_type = {
    .name = "usb_port",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = usb_port_device_release,
    .pm = &usb_port_pm_ops,
};

}  // namespace

int usb_hub_create_port_device(usb_hub* hub, int port1) {
  auto* port_dev = static_cast<usb_port*>(kzalloc(sizeof(usb_port), GFP_KERNEL));
  if (!port_dev) return -ENOMEM;
  usb_port** slot = usb_hub_port_slot(hub, port1);
  port_dev->portnum = static_cast<u8>(port1);
  port_dev->power_is_on = true;
  device_initialize(&port_dev->dev);
  port_dev->dev.parent = usb_hub_intfdev(hub);
  port_dev->dev.groups = port_dev_group;
  port_dev->dev.type = &usb_port_device_type;
  dev_set_name(&port_dev->dev, "port%d", port1);
  int retval = device_add(&port_dev->dev);
  if (retval) {
    // The hub keeps no pointer to the record dropped here.
    put_device(&port_dev->dev);
    return retval;
  }
  *slot = port_dev;
  return 0;
}

int usb_port_link_device(usb_device* udev) {
  usb_port* port_dev = port_of(udev);
  if (!port_dev) return 0;
  int err = sysfs_create_link(&udev->dev.kobj, &port_dev->dev.kobj, "port");
  if (err) return err;
  err = sysfs_create_link(&port_dev->dev.kobj, &udev->dev.kobj, "device");
  if (err) sysfs_remove_link(&udev->dev.kobj, "port");
  return err;
}

void usb_port_unlink_device(usb_device* udev) {
  usb_port* port_dev = port_of(udev);
  if (!port_dev) return;
  sysfs_remove_link(&udev->dev.kobj, "port");
  sysfs_remove_link(&port_dev->dev.kobj, "device");
  port_dev->did_runtime_put = false;
}

void usb_hub_remove_port_device(usb_hub* hub, int port1) {
  usb_port** slot = usb_hub_port_slot(hub, port1);
  if (!*slot) return;
  device_unregister(&(*slot)->dev);
  *slot = nullptr;
}

}  // namespace zelvo
