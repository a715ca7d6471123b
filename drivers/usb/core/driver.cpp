// Driver binding on the bus "usb": device drivers bind to whole devices
// (the generic driver chooses and installs a configuration), interface
// drivers bind to the interfaces of the active configuration by their
// id tables.
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

#include "usb_priv.h"

namespace zelvo {

int usb_match_device(usb_device* dev, const usb_device_id* id) {
  u16 f = id->match_flags;
  if ((f & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != dev->descriptor.idVendor) return 0;
  if ((f & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != dev->descriptor.idProduct) return 0;
  if ((f & USB_DEVICE_ID_MATCH_DEV_LO) && id->bcdDevice_lo > dev->descriptor.bcdDevice) return 0;
  if ((f & USB_DEVICE_ID_MATCH_DEV_HI) && id->bcdDevice_hi < dev->descriptor.bcdDevice) return 0;
  if ((f & USB_DEVICE_ID_MATCH_DEV_CLASS) && id->bDeviceClass != dev->descriptor.bDeviceClass) return 0;
  if ((f & USB_DEVICE_ID_MATCH_DEV_SUBCLASS) && id->bDeviceSubClass != dev->descriptor.bDeviceSubClass) return 0;
  if ((f & USB_DEVICE_ID_MATCH_DEV_PROTOCOL) && id->bDeviceProtocol != dev->descriptor.bDeviceProtocol) return 0;
  return 1;
}

int usb_match_one_id_intf(usb_device* dev, usb_host_interface* alt, const usb_device_id* id) {
  u16 f = id->match_flags;
  // Interface classes of a device of the vendor class only count with a vendor match.
  if (dev->descriptor.bDeviceClass == USB_CLASS_VENDOR && !(f & USB_DEVICE_ID_MATCH_VENDOR) &&
      (f & (USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS | USB_DEVICE_ID_MATCH_INT_PROTOCOL)))
    return 0;
  if ((f & USB_DEVICE_ID_MATCH_INT_CLASS) && id->bInterfaceClass != alt->desc.bInterfaceClass) return 0;
  if ((f & USB_DEVICE_ID_MATCH_INT_SUBCLASS) && id->bInterfaceSubClass != alt->desc.bInterfaceSubClass) return 0;
  if ((f & USB_DEVICE_ID_MATCH_INT_PROTOCOL) && id->bInterfaceProtocol != alt->desc.bInterfaceProtocol) return 0;
  if ((f & USB_DEVICE_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != alt->desc.bInterfaceNumber) return 0;
  return 1;
}

int usb_match_one_id(usb_interface* intf, const usb_device_id* id) {
  if (!id) return 0;
  usb_device* dev = interface_to_usbdev(intf);
  return usb_match_device(dev, id) && usb_match_one_id_intf(dev, intf->cur_altsetting, id);
}

const usb_device_id* usb_match_id(usb_interface* intf, const usb_device_id* id) {
  if (!id) return nullptr;
  for (; id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass || id->driver_info; ++id)
    if (usb_match_one_id(intf, id)) return id;
  return nullptr;
}

namespace {

int usb_device_match(device* dev, device_driver* drv) {
  if (is_usb_device(dev)) {
    usbdrv_wrap* w = container_of(drv, usbdrv_wrap, driver);
    return w->for_devices;
  }
  if (is_usb_interface(dev)) {
    usbdrv_wrap* w = container_of(drv, usbdrv_wrap, driver);
    if (w->for_devices) return 0;
    usb_interface* intf = to_usb_interface(dev);
    usb_driver* usb_drv = to_usb_driver(drv);
    return usb_match_id(intf, usb_drv->id_table) || usb_match_dynamic_id(intf, usb_drv, nullptr) ? 1 : 0;
  }
  return 0;
}

// Devices and interfaces both name the device's identity; an interface adds
// its own variables in its device type's callback. A device that lost its
// number or bus is going away and has no identity to report.
int usb_uevent(device* dev, uevent_env* env) {
  usb_device* udev;
  if (is_usb_device(dev)) udev = to_usb_device(dev);
  else if (is_usb_interface(dev)) udev = interface_to_usbdev(to_usb_interface(dev));
  else return 0;
  if (udev->devnum < 0 || !udev->bus) return -ENODEV;
  if (add_uevent_var(env, "PRODUCT=%x/%x/%x", udev->descriptor.idVendor, udev->descriptor.idProduct,
                     udev->descriptor.bcdDevice))
    return -ENOMEM;
  if (add_uevent_var(env, "TYPE=%d/%d/%d", udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass,
                     udev->descriptor.bDeviceProtocol))
    return -ENOMEM;
  return 0;
}

int usb_probe_interface(device* dev) {
  usb_driver* driver = to_usb_driver(dev->driver);
  usb_interface* intf = to_usb_interface(dev);
  usb_device* udev = interface_to_usbdev(intf);
  if (intf->unregistering) return -ENODEV;
  intf->needs_binding = false;
  // A program that claimed the device's port drives it through usbfs.
  if (usb_device_is_owned(udev)) return -ENODEV;
  if (!udev->authorized) {
    dev_err(&intf->dev, "Device is not authorized for usage\n");
    return -ENODEV;
  }
  const usb_device_id* id = usb_match_id(intf, driver->id_table);
  // A dynamic id may be removed while the probe runs: it gets a copy.
  usb_device_id dynamic_id;
  if (!id && usb_match_dynamic_id(intf, driver, &dynamic_id)) id = &dynamic_id;
  if (!id) return -ENODEV;
  intf->condition = USB_INTERFACE_BINDING;
  // The link stays awake while a driver binds; only a driver that forbids
  // hub-initiated LPM cares whether that could be arranged.
  int lpm_disable_error = usb_unlocked_disable_lpm(udev);
  int error = 0;
  if (lpm_disable_error && driver->disable_hub_initiated_lpm) {
    dev_err(&intf->dev, "%s Failed to disable LPM for driver %s\n.", __func__, driver->name);
    error = lpm_disable_error;
  }
  if (!error && intf->needs_altsetting0) {
    error = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
    if (!error) intf->needs_altsetting0 = false;
  }
  if (!error) error = driver->probe(intf, id);
  if (error) {
    usb_set_intfdata(intf, nullptr);
    intf->needs_remote_wakeup = false;
    intf->condition = USB_INTERFACE_UNBOUND;
    if (intf->needs_altsetting0 || intf->cur_altsetting->desc.bAlternateSetting) intf->needs_altsetting0 = true;
    if (!lpm_disable_error) usb_unlocked_enable_lpm(udev);
    return error;
  }
  intf->condition = USB_INTERFACE_BOUND;
  if (!lpm_disable_error) usb_unlocked_enable_lpm(udev);
  return 0;
}

int usb_unbind_interface(device* dev) {
  usb_driver* driver = to_usb_driver(dev->driver);
  usb_interface* intf = to_usb_interface(dev);
  usb_device* udev = interface_to_usbdev(intf);
  intf->condition = USB_INTERFACE_UNBINDING;
  int lpm_disable_error = usb_unlocked_disable_lpm(udev);
  if (!driver->soft_unbind) usb_disable_interface(udev, intf, false);
  driver->disconnect(intf);
  // A reset the driver queued must not outlive the binding; one that is
  // running is this unbind's caller and finishes by itself.
  if (!intf->reset_running && intf->reset_ws.func) cancel_work_sync(&intf->reset_ws);
  // The next driver finds the interface at altsetting 0 with its endpoints
  // running; when altsetting 0 cannot be set now, its probe sets it.
  if (intf->cur_altsetting->desc.bAlternateSetting == 0) {
    if (!intf->unregistering) usb_enable_interface(udev, intf, false);
  } else if (usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0) < 0) {
    intf->needs_altsetting0 = true;
  }
  intf->condition = USB_INTERFACE_UNBOUND;
  intf->needs_remote_wakeup = false;
  usb_set_intfdata(intf, nullptr);
  if (!lpm_disable_error) usb_unlocked_enable_lpm(udev);
  return 0;
}

int usb_bus_probe(device* dev) { return is_usb_device(dev) ? usb_probe_device(dev) : usb_probe_interface(dev); }
int usb_bus_remove(device* dev) { return is_usb_device(dev) ? usb_unbind_device(dev) : usb_unbind_interface(dev); }

}  // namespace

bus_type usb_bus_type = {
    .name = "usb",
    .dev_name = nullptr,
    .dev_root = nullptr,
    .bus_attrs = nullptr,
    .dev_attrs = nullptr,
    .drv_attrs = nullptr,
    .match = usb_device_match,
    .uevent = usb_uevent,
    .probe = usb_bus_probe,
    .remove = usb_bus_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
};

int usb_probe_device(device* dev) {
  usb_device_driver* udriver = to_usb_device_driver(dev->driver);
  return udriver->probe(to_usb_device(dev));
}

int usb_unbind_device(device* dev) {
  usb_device_driver* udriver = to_usb_device_driver(dev->driver);
  udriver->disconnect(to_usb_device(dev));
  return 0;
}

int usb_register_driver(usb_driver* drv, module* owner, const char* mod_name) {
  if (usb_disabled()) return -ENODEV;
  drv->drvwrap.for_devices = 0;
  drv->drvwrap.driver.name = drv->name;
  drv->drvwrap.driver.bus = &usb_bus_type;
  drv->drvwrap.driver.owner = owner;
  drv->drvwrap.driver.mod_name = mod_name;
  spin_lock_init(&drv->dynids.lock);
  INIT_LIST_HEAD(&drv->dynids.list);
  int retval = driver_register(&drv->drvwrap.driver);
  if (retval) return retval;
  retval = usb_create_newid_files(drv);
  if (retval) {
    driver_unregister(&drv->drvwrap.driver);
    printk(KERN_ERR "%s: error %d registering interface \tdriver %s\n", "usbcore", retval, drv->name);
    return retval;
  }
  printk(KERN_INFO "%s: registered new interface driver %s\n", "usbcore", drv->name);
  return 0;
}

void usb_deregister(usb_driver* drv) {
  printk(KERN_INFO "%s: deregistering interface driver %s\n", "usbcore", drv->name);
  usb_remove_newid_files(drv);
  driver_unregister(&drv->drvwrap.driver);
  usb_free_dynids(drv);
}

int usb_register_device_driver(usb_device_driver* drv, module* owner) {
  if (usb_disabled()) return -ENODEV;
  drv->drvwrap.for_devices = 1;
  drv->drvwrap.driver.name = drv->name;
  drv->drvwrap.driver.bus = &usb_bus_type;
  drv->drvwrap.driver.owner = owner;
  int retval = driver_register(&drv->drvwrap.driver);
  if (!retval) printk(KERN_INFO "%s: registered new device driver %s\n", "usbcore", drv->name);
  else printk(KERN_ERR "%s: error %d registering device driver %s\n", "usbcore", retval, drv->name);
  return retval;
}

void usb_deregister_device_driver(usb_device_driver* drv) {
  printk(KERN_INFO "%s: deregistering device driver %s\n", "usbcore", drv->name);
  driver_unregister(&drv->drvwrap.driver);
}

int usb_driver_claim_interface(usb_driver* drv, usb_interface* iface, void* priv) {
  device* dev = &iface->dev;
  if (dev->driver) return -EBUSY;
  dev->driver = &drv->drvwrap.driver;
  usb_set_intfdata(iface, priv);
  iface->needs_binding = false;
  iface->condition = USB_INTERFACE_BOUND;
  usb_device* udev = interface_to_usbdev(iface);
  int lpm_disable_error = usb_unlocked_disable_lpm(udev);
  if (lpm_disable_error && drv->disable_hub_initiated_lpm) {
    dev_err(&iface->dev, "%s Failed to disable LPM for driver %s\n.", __func__, drv->name);
    return -ENOMEM;
  }
  int retval = 0;
  if (device_is_registered(dev)) retval = device_bind_driver(dev);
  if (!lpm_disable_error) usb_unlocked_enable_lpm(udev);
  return retval;
}

void usb_driver_release_interface(usb_driver* drv, usb_interface* iface) {
  device* dev = &iface->dev;
  if (!dev->driver || dev->driver != &drv->drvwrap.driver) return;
  if (iface->condition != USB_INTERFACE_BOUND) return;
  iface->condition = USB_INTERFACE_UNBINDING;
  if (device_is_registered(dev)) {
    device_release_driver(dev);
  } else {
    usb_unbind_interface(dev);
    dev->driver = nullptr;
  }
}

// ---- The generic device driver ---------------------------------------------------------

namespace {

// Altsetting 0 of a configuration's first interface, or null when the
// configuration has no interfaces.
const usb_interface_descriptor* first_interface_desc(const usb_host_config* c) {
  if (c->desc.bNumInterfaces == 0 || !c->intf_cache[0] || c->intf_cache[0]->num_altsetting == 0) return nullptr;
  return &c->intf_cache[0]->altsetting[0].desc;
}

bool interface_is(const usb_interface_descriptor* d, u8 cls, u8 subclass, u8 protocol) {
  return d && d->bInterfaceClass == cls && d->bInterfaceSubClass == subclass && d->bInterfaceProtocol == protocol;
}

// A first interface that speaks a vendor's own networking protocol (RNDIS,
// ActiveSync): a later configuration usually offers the standard one.
bool prefers_another_configuration(const usb_interface_descriptor* d) {
  return interface_is(d, 0x02, 0x02, 0xff) || interface_is(d, 0xef, 0x01, 0x01);
}

}  // namespace

int usb_choose_configuration(usb_device* udev) {
  // A usbfs owner picks the configuration itself.
  if (usb_device_is_owned(udev)) return 0;
  if (!udev->authorized) return -1;
  int num_configs = udev->descriptor.bNumConfigurations;
  int insufficient_power = 0;
  usb_host_config* best = nullptr;
  u32 unit_mA = udev->speed == USB_SPEED_SUPER ? 8 : 2;
  for (int i = 0; i < num_configs; ++i) {
    usb_host_config* c = &udev->config[i];
    const usb_interface_descriptor* desc = first_interface_desc(c);
    if (c->desc.bMaxPower * unit_mA > udev->bus_mA) {
      ++insufficient_power;
      continue;
    }
    if (i == 0 && num_configs > 1 && prefers_another_configuration(desc)) {
      best = c;
    } else if (udev->descriptor.bDeviceClass != USB_CLASS_VENDOR && desc && desc->bInterfaceClass != USB_CLASS_VENDOR) {
      best = c;
      break;
    } else if (!best) {
      // Vendor-specific configurations are kept only as a last resort.
      best = c;
    }
  }
  if (insufficient_power > 0)
    dev_info(&udev->dev, "rejected %d configuration%s due to insufficient available bus power\n", insufficient_power,
             insufficient_power == 1 ? "" : "s");
  if (best) return best->desc.bConfigurationValue;
  dev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", num_configs, num_configs == 1 ? "" : "s");
  return -1;
}

namespace {

int generic_probe(usb_device* udev) {
  if (udev->authorized == 0) {
    dev_err(&udev->dev, "Device is not authorized for usage\n");
  } else {
    int c = usb_choose_configuration(udev);
    if (c >= 0) {
      int err = usb_set_configuration(udev, c);
      if (err && err != -ENODEV) dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
    }
  }
  usb_notify_add_device(udev);
  return 0;
}

void generic_disconnect(usb_device* udev) {
  if (udev->actconfig) usb_set_configuration(udev, -1);
}

}  // namespace

usb_device_driver usb_generic_driver = {
    .name = "usb",
    .probe = generic_probe,
    .disconnect = generic_disconnect,
    .drvwrap = {},
    .supports_autosuspend = true,
};

}  // namespace zelvo
