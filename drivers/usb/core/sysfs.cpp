// The attribute files of USB devices and interfaces: descriptor fields and
// state, the writable configuration, authorisation, reset quirk and removal,
// the raw descriptors as the device gave them, and an interface's string.
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/utility.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

usb_device* udev_of(device* dev) { return to_usb_device(dev); }

// Files of the active configuration: empty without one.
template <typename Show> long show_config(device* dev, char* buf, Show show) {
  usb_host_config* c = udev_of(dev)->actconfig;
  return c ? show(c) : 0;
}

long show_configuration(device* dev, device_attribute*, char* buf) {
  return show_config(dev, buf, [&](usb_host_config* c) { return sprintf(buf, "%s\n", c->string ? c->string : ""); });
}
long show_bNumInterfaces(device* dev, device_attribute*, char* buf) {
  return show_config(dev, buf, [&](usb_host_config* c) { return sprintf(buf, "%2d\n", c->desc.bNumInterfaces); });
}
long show_bConfigurationValue(device* dev, device_attribute*, char* buf) {
  return show_config(dev, buf, [&](usb_host_config* c) { return sprintf(buf, "%u\n", c->desc.bConfigurationValue); });
}
long show_bmAttributes(device* dev, device_attribute*, char* buf) {
  return show_config(dev, buf, [&](usb_host_config* c) { return sprintf(buf, "%2x\n", c->desc.bmAttributes); });
}
long show_bMaxPower(device* dev, device_attribute*, char* buf) {
  int unit = udev_of(dev)->speed == USB_SPEED_SUPER ? 8 : 2;
  return show_config(dev, buf, [&](usb_host_config* c) { return sprintf(buf, "%dmA\n", c->desc.bMaxPower * unit); });
}

long set_bConfigurationValue(device* dev, device_attribute*, const char* buf, size_t count) {
  int config;
  if (sscanf(buf, "%d", &config) != 1 || config < -1 || config > 255) return -EINVAL;
  usb_device* udev = udev_of(dev);
  usb_lock_device(udev);
  int value = usb_set_configuration(udev, config);
  usb_unlock_device(udev);
  return value < 0 ? value : static_cast<long>(count);
}

long show_urbnum(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%d\n", atomic_read(&udev_of(dev)->urbnum)); }

#define USB_DESC_ATTR(field, fmt)                                                   \
  long show_##field(device* dev, device_attribute*, char* buf) {                    \
    return sprintf(buf, fmt, static_cast<unsigned>(udev_of(dev)->descriptor.field)); \
  }
USB_DESC_ATTR(idVendor, "%04x\n")
USB_DESC_ATTR(idProduct, "%04x\n")
USB_DESC_ATTR(bcdDevice, "%04x\n")
USB_DESC_ATTR(bDeviceClass, "%02x\n")
USB_DESC_ATTR(bDeviceSubClass, "%02x\n")
USB_DESC_ATTR(bDeviceProtocol, "%02x\n")
USB_DESC_ATTR(bNumConfigurations, "%d\n")
USB_DESC_ATTR(bMaxPacketSize0, "%d\n")
#undef USB_DESC_ATTR

long show_speed(device* dev, device_attribute*, char* buf) {
  const char* speed;
  switch (udev_of(dev)->speed) {
    case USB_SPEED_LOW: speed = "1.5"; break;
    case USB_SPEED_UNKNOWN:
    case USB_SPEED_FULL: speed = "12"; break;
    case USB_SPEED_HIGH:
    case USB_SPEED_WIRELESS: speed = "480"; break;
    case USB_SPEED_SUPER: speed = "5000"; break;
    default: speed = "unknown"; break;
  }
  return sprintf(buf, "%s\n", speed);
}
long show_busnum(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%d\n", udev_of(dev)->bus->busnum); }
long show_devnum(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%d\n", udev_of(dev)->devnum); }
long show_devpath(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%s\n", udev_of(dev)->devpath); }
long show_version(device* dev, device_attribute*, char* buf) {
  u16 bcd = udev_of(dev)->descriptor.bcdUSB;
  return sprintf(buf, "%2x.%02x\n", bcd >> 8, bcd & 0xff);
}
long show_maxchild(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%d\n", udev_of(dev)->maxchild); }
long show_quirks(device* dev, device_attribute*, char* buf) { return sprintf(buf, "0x%x\n", udev_of(dev)->quirks); }

long show_avoid_reset_quirk(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%d\n", (udev_of(dev)->quirks & QUIRK_NO_RESET) ? 1 : 0);
}
long set_avoid_reset_quirk(device* dev, device_attribute*, const char* buf, size_t count) {
  int val;
  if (sscanf(buf, "%d", &val) != 1 || val < 0 || val > 1) return -EINVAL;
  usb_device* udev = udev_of(dev);
  usb_lock_device(udev);
  if (val) udev->quirks |= QUIRK_NO_RESET;
  else udev->quirks &= ~QUIRK_NO_RESET;
  usb_unlock_device(udev);
  return static_cast<long>(count);
}

long show_authorized(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%u\n", udev_of(dev)->authorized ? 1u : 0u); }
long set_authorized(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned val;
  if (sscanf(buf, "%u\n", &val) != 1) return -EINVAL;
  usb_device* udev = udev_of(dev);
  int result = val ? usb_authorize_device(udev) : usb_deauthorize_device(udev);
  return result < 0 ? result : static_cast<long>(count);
}

long show_removable(device* dev, device_attribute*, char* buf) {
  const char* state;
  switch (udev_of(dev)->removable) {
    case USB_DEVICE_REMOVABLE: state = "removable"; break;
    case USB_DEVICE_FIXED: state = "fixed"; break;
    default: state = "unknown"; break;
  }
  return sprintf(buf, "%s\n", state);
}
// The text is not looked at. A device still attached loses its
// configuration first, so that its drivers let go before it goes. A root
// hub is refused before that: unconfiguring it would take its whole bus
// down for a request that fails.
long set_remove(device* dev, device_attribute*, const char*, size_t count) {
  usb_device* udev = udev_of(dev);
  if (!udev->parent) return -EINVAL;
  int rc = 0;
  usb_lock_device(udev);
  if (udev->state != USB_STATE_NOTATTACHED) {
    usb_set_configuration(udev, -1);
    rc = usb_remove_device(udev);
  }
  usb_unlock_device(udev);
  return rc < 0 ? rc : static_cast<long>(count);
}

long show_ltm_capable(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%s\n", usb_device_supports_ltm(udev_of(dev)) ? "yes" : "no");
}

// The cached strings, read under the device lock.
long show_string(device* dev, char* buf, char* usb_device::*field) {
  usb_device* udev = udev_of(dev);
  usb_lock_device(udev);
  long n = sprintf(buf, "%s\n", udev->*field ? udev->*field : "");
  usb_unlock_device(udev);
  return n;
}
long show_manufacturer(device* dev, device_attribute*, char* buf) { return show_string(dev, buf, &usb_device::manufacturer); }
long show_product(device* dev, device_attribute*, char* buf) { return show_string(dev, buf, &usb_device::product); }
long show_serial(device* dev, device_attribute*, char* buf) { return show_string(dev, buf, &usb_device::serial); }

device_attribute dev_attrs[] = {
    {{"configuration", 0444}, show_configuration, nullptr},
    {{"bNumInterfaces", 0444}, show_bNumInterfaces, nullptr},
    {{"bConfigurationValue", 0644}, show_bConfigurationValue, set_bConfigurationValue},
    {{"bmAttributes", 0444}, show_bmAttributes, nullptr},
    {{"bMaxPower", 0444}, show_bMaxPower, nullptr},
    {{"urbnum", 0444}, show_urbnum, nullptr},
    {{"idVendor", 0444}, show_idVendor, nullptr},
    {{"idProduct", 0444}, show_idProduct, nullptr},
    {{"bcdDevice", 0444}, show_bcdDevice, nullptr},
    {{"bDeviceClass", 0444}, show_bDeviceClass, nullptr},
    {{"bDeviceSubClass", 0444}, show_bDeviceSubClass, nullptr},
    {{"bDeviceProtocol", 0444}, show_bDeviceProtocol, nullptr},
    {{"bNumConfigurations", 0444}, show_bNumConfigurations, nullptr},
    {{"bMaxPacketSize0", 0444}, show_bMaxPacketSize0, nullptr},
    {{"speed", 0444}, show_speed, nullptr},
    {{"busnum", 0444}, show_busnum, nullptr},
    {{"devnum", 0444}, show_devnum, nullptr},
    {{"devpath", 0444}, show_devpath, nullptr},
    {{"version", 0444}, show_version, nullptr},
    {{"maxchild", 0444}, show_maxchild, nullptr},
    {{"quirks", 0444}, show_quirks, nullptr},
    {{"avoid_reset_quirk", 0644}, show_avoid_reset_quirk, set_avoid_reset_quirk},
    {{"authorized", 0644}, show_authorized, set_authorized},
    {{"remove", 0200}, nullptr, set_remove},
    {{"removable", 0444}, show_removable, nullptr},
    {{"ltm_capable", 0444}, show_ltm_capable, nullptr},
};
attribute* dev_attr_list[array_size(dev_attrs) + 1];
attribute_group dev_attr_grp = {nullptr, nullptr, dev_attr_list};

device_attribute dev_string_attrs[] = {
    {{"manufacturer", 0444}, show_manufacturer, nullptr},
    {{"product", 0444}, show_product, nullptr},
    {{"serial", 0444}, show_serial, nullptr},
};
attribute* dev_string_attr_list[] = {&dev_string_attrs[0].attr, &dev_string_attrs[1].attr, &dev_string_attrs[2].attr,
                                     nullptr};

u16 dev_string_attrs_are_visible(kobject* kobj, attribute* a, int) {
  usb_device* udev = to_usb_device(container_of(kobj, device, kobj));
  if (a == &dev_string_attrs[0].attr) return udev->manufacturer ? a->mode : 0;
  if (a == &dev_string_attrs[1].attr) return udev->product ? a->mode : 0;
  return udev->serial ? a->mode : 0;
}
attribute_group dev_string_attr_grp = {nullptr, dev_string_attrs_are_visible, dev_string_attr_list};

// The device descriptor, then each configuration's raw descriptors as far
// as the parser kept them. The device lock keeps authorisation from
// replacing the configurations under the copy.
ssize_t read_descriptors(file*, kobject* kobj, bin_attribute*, char* buf, s64 off, size_t count) {
  usb_device* udev = to_usb_device(container_of(kobj, device, kobj));
  size_t copied = 0;
  s64 at = 0;
  auto copy_part = [&](const void* part, size_t length) {
    if (copied < count && off < at + static_cast<s64>(length)) {
      size_t from = off > at ? static_cast<size_t>(off - at) : 0;
      size_t n = min(length - from, count - copied);
      memcpy(buf + copied, static_cast<const u8*>(part) + from, n);
      copied += n;
      off += static_cast<s64>(n);
    }
    at += static_cast<s64>(length);
  };
  usb_lock_device(udev);
  copy_part(&udev->descriptor, USB_DT_DEVICE_SIZE);
  for (int i = 0; i < udev->descriptor.bNumConfigurations && udev->rawdescriptors; ++i) {
    if (!udev->rawdescriptors[i]) break;
    copy_part(udev->rawdescriptors[i], udev->config[i].desc.wTotalLength);
  }
  usb_unlock_device(udev);
  return static_cast<ssize_t>(copied);
}

bin_attribute dev_bin_attr_descriptors = {{"descriptors", 0444}, USB_DT_DEVICE_SIZE + 65535, nullptr,
                                          read_descriptors, nullptr, nullptr};

// ---- Interfaces ----

usb_host_interface* cur(device* dev) { return to_usb_interface(dev)->cur_altsetting; }

#define USB_INTF_ATTR(field, fmt)                                                   \
  long show_##field(device* dev, device_attribute*, char* buf) {                    \
    return sprintf(buf, fmt, static_cast<unsigned>(cur(dev)->desc.field));          \
  }
USB_INTF_ATTR(bInterfaceNumber, "%02x\n")
USB_INTF_ATTR(bAlternateSetting, "%2d\n")
USB_INTF_ATTR(bNumEndpoints, "%02x\n")
USB_INTF_ATTR(bInterfaceClass, "%02x\n")
USB_INTF_ATTR(bInterfaceSubClass, "%02x\n")
USB_INTF_ATTR(bInterfaceProtocol, "%02x\n")
#undef USB_INTF_ATTR

long show_modalias(device* dev, device_attribute*, char* buf) {
  usb_interface* intf = to_usb_interface(dev);
  usb_device* udev = interface_to_usbdev(intf);
  const usb_interface_descriptor& d = intf->cur_altsetting->desc;
  return sprintf(buf, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n",
                 udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
                 udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol,
                 d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol, d.bInterfaceNumber);
}

long show_supports_autosuspend(device* dev, device_attribute*, char* buf) {
  device_lock(dev);
  bool yes = !dev->driver || to_usb_driver(dev->driver)->supports_autosuspend;
  device_unlock(dev);
  return sprintf(buf, "%u\n", yes ? 1u : 0u);
}

device_attribute intf_attrs[] = {
    {{"bInterfaceNumber", 0444}, show_bInterfaceNumber, nullptr},
    {{"bAlternateSetting", 0444}, show_bAlternateSetting, nullptr},
    {{"bNumEndpoints", 0444}, show_bNumEndpoints, nullptr},
    {{"bInterfaceClass", 0444}, show_bInterfaceClass, nullptr},
    {{"bInterfaceSubClass", 0444}, show_bInterfaceSubClass, nullptr},
    {{"bInterfaceProtocol", 0444}, show_bInterfaceProtocol, nullptr},
    {{"modalias", 0444}, show_modalias, nullptr},
    {{"supports_autosuspend", 0444}, show_supports_autosuspend, nullptr},
};
attribute* intf_attr_list[array_size(intf_attrs) + 1];
attribute_group intf_attr_grp = {nullptr, nullptr, intf_attr_list};

long show_interface(device* dev, device_attribute*, char* buf) {
  const char* string = cur(dev)->string;
  return sprintf(buf, "%s\n", string ? string : "");
}
device_attribute dev_attr_interface = {{"interface", 0444}, show_interface, nullptr};

// The interface's association descriptor, shown only when it has one.
#define USB_IAD_ATTR(field, fmt)                                                         \
  long show_iad_##field(device* dev, device_attribute*, char* buf) {                     \
    return sprintf(buf, fmt, static_cast<unsigned>(to_usb_interface(dev)->intf_assoc->field)); \
  }
USB_IAD_ATTR(bFirstInterface, "%02x\n")
USB_IAD_ATTR(bInterfaceCount, "%02d\n")
USB_IAD_ATTR(bFunctionClass, "%02x\n")
USB_IAD_ATTR(bFunctionSubClass, "%02x\n")
USB_IAD_ATTR(bFunctionProtocol, "%02x\n")
#undef USB_IAD_ATTR

device_attribute intf_assoc_attrs[] = {
    {{"iad_bFirstInterface", 0444}, show_iad_bFirstInterface, nullptr},
    {{"iad_bInterfaceCount", 0444}, show_iad_bInterfaceCount, nullptr},
    {{"iad_bFunctionClass", 0444}, show_iad_bFunctionClass, nullptr},
    {{"iad_bFunctionSubClass", 0444}, show_iad_bFunctionSubClass, nullptr},
    {{"iad_bFunctionProtocol", 0444}, show_iad_bFunctionProtocol, nullptr},
};
attribute* intf_assoc_attr_list[array_size(intf_assoc_attrs) + 1];

u16 intf_assoc_attrs_are_visible(kobject* kobj, attribute* a, int) {
  return to_usb_interface(container_of(kobj, device, kobj))->intf_assoc ? a->mode : 0;
}
attribute_group intf_assoc_attr_grp = {nullptr, intf_assoc_attrs_are_visible, intf_assoc_attr_list};

template <size_t N> void fill(attribute** list, device_attribute (&attrs)[N]) {
  for (size_t i = 0; i < N; ++i) list[i] = &attrs[i].attr;
  list[N] = nullptr;
}

}  // namespace

const attribute_group* usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, nullptr};
const attribute_group* usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp, nullptr};

int usb_create_sysfs_dev_files(usb_device* udev) {
  return device_create_bin_file(&udev->dev, &dev_bin_attr_descriptors);
}

void usb_remove_sysfs_dev_files(usb_device* udev) { device_remove_bin_file(&udev->dev, &dev_bin_attr_descriptors); }

// The string is read once per altsetting (the altsettings outlive the
// interface) unless the device is known to choke on interface strings.
int usb_create_sysfs_intf_files(usb_interface* intf) {
  if (intf->sysfs_files_created || intf->unregistering) return 0;
  usb_device* udev = interface_to_usbdev(intf);
  usb_host_interface* alt = intf->cur_altsetting;
  if (!alt->string && !(udev->quirks & QUIRK_CONFIG_INTF_STRINGS))
    alt->string = usb_cache_string(udev, alt->desc.iInterface);
  if (alt->string && device_create_file(&intf->dev, &dev_attr_interface) != 0)
    dev_warn(&intf->dev, "could not create its interface file\n");
  intf->sysfs_files_created = true;
  return 0;
}

void usb_remove_sysfs_intf_files(usb_interface* intf) {
  if (!intf->sysfs_files_created) return;
  device_remove_file(&intf->dev, &dev_attr_interface);
  intf->sysfs_files_created = false;
}

void usb_sysfs_init() {
  fill(dev_attr_list, dev_attrs);
  fill(intf_attr_list, intf_attrs);
  fill(intf_assoc_attr_list, intf_assoc_attrs);
}

}  // namespace zelvo
