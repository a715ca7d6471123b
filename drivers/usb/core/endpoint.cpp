// Endpoint devices: endpoint 0 of each USB device and every endpoint of an
// interface's current altsetting appear as small devices of their own whose
// attribute files show the endpoint descriptor.
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>
#include <zelvo/utility.h>

#include "usb_priv.h"

namespace zelvo {

struct ep_device {
  usb_endpoint_descriptor* desc;
  usb_device* udev;
  device dev;
};

namespace {

ep_device* to_ep_device(device* dev) { return container_of(dev, ep_device, dev); }
const usb_endpoint_descriptor* desc_of(device* dev) { return to_ep_device(dev)->desc; }

#define USB_EP_ATTR(field, fmt)                                                  \
  long show_ep_##field(device* dev, device_attribute*, char* buf) {              \
    return sprintf(buf, fmt, static_cast<unsigned>(desc_of(dev)->field));        \
  }
USB_EP_ATTR(bLength, "%02x\n")
USB_EP_ATTR(bEndpointAddress, "%02x\n")
USB_EP_ATTR(bmAttributes, "%02x\n")
USB_EP_ATTR(bInterval, "%02x\n")
#undef USB_EP_ATTR

long show_ep_wMaxPacketSize(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%04x\n", usb_endpoint_maxp(desc_of(dev)) & 0x07ffu);
}

// 2^(bInterval - 1) periods; the parser keeps bInterval in 1..16 for these
// endpoints, the clamp only keeps a stray value from shifting out of range.
u32 exponential_interval(u8 b_interval) {
  u32 exponent = b_interval ? b_interval - 1u : 0u;
  return 1u << (exponent > 15 ? 15 : exponent);
}

long show_ep_interval(device* dev, device_attribute*, char* buf) {
  ep_device* ep = to_ep_device(dev);
  const usb_endpoint_descriptor* d = ep->desc;
  bool high = ep->udev->speed == USB_SPEED_HIGH;
  u32 interval = 0;
  switch (usb_endpoint_type(d)) {
    case USB_ENDPOINT_XFER_CONTROL: interval = high ? d->bInterval : 0; break;
    case USB_ENDPOINT_XFER_ISOC: interval = exponential_interval(d->bInterval); break;
    case USB_ENDPOINT_XFER_BULK: interval = high && !usb_endpoint_dir_in(d) ? d->bInterval : 0; break;
    default: interval = high ? exponential_interval(d->bInterval) : d->bInterval; break;
  }
  interval *= high ? 125 : 1000;  // microseconds
  char unit = 'u';
  if (interval % 1000 == 0) {
    unit = 'm';
    interval /= 1000;
  }
  return sprintf(buf, "%u%cs\n", interval, unit);
}

long show_ep_type(device* dev, device_attribute*, char* buf) {
  static const char* const names[] = {"Control", "Isoc", "Bulk", "Interrupt"};
  return sprintf(buf, "%s\n", names[usb_endpoint_type(desc_of(dev))]);
}

long show_ep_direction(device* dev, device_attribute*, char* buf) {
  const usb_endpoint_descriptor* d = desc_of(dev);
  const char* dir = usb_endpoint_type(d) == USB_ENDPOINT_XFER_CONTROL ? "both" : usb_endpoint_dir_in(d) ? "in" : "out";
  return sprintf(buf, "%s\n", dir);
}

device_attribute ep_dev_attrs[] = {
    {{"bLength", 0444}, show_ep_bLength, nullptr},
    {{"bEndpointAddress", 0444}, show_ep_bEndpointAddress, nullptr},
    {{"bmAttributes", 0444}, show_ep_bmAttributes, nullptr},
    {{"bInterval", 0444}, show_ep_bInterval, nullptr},
    {{"wMaxPacketSize", 0444}, show_ep_wMaxPacketSize, nullptr},
    {{"interval", 0444}, show_ep_interval, nullptr},
    {{"type", 0444}, show_ep_type, nullptr},
    {{"direction", 0444}, show_ep_direction, nullptr},
};
attribute* ep_dev_attr_list[] = {&ep_dev_attrs[0].attr, &ep_dev_attrs[1].attr, &ep_dev_attrs[2].attr,
                                 &ep_dev_attrs[3].attr, &ep_dev_attrs[4].attr, &ep_dev_attrs[5].attr,
                                 &ep_dev_attrs[6].attr, &ep_dev_attrs[7].attr, nullptr};
attribute_group ep_dev_attr_grp = {nullptr, nullptr, ep_dev_attr_list};
const attribute_group* ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

void ep_device_release(device* dev) { kfree(to_ep_device(dev)); }

const device_type usb_ep_device_type = {
    .name = "usb_endpoint",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = ep_device_release,
    .pm = nullptr,
};

}  // namespace

int usb_create_ep_devs(device* parent, usb_host_endpoint* endpoint, usb_device* udev) {
  auto* ep_dev = static_cast<ep_device*>(kzalloc(sizeof(ep_device), GFP_KERNEL));
  if (!ep_dev) return -ENOMEM;
  ep_dev->desc = &endpoint->desc;
  ep_dev->udev = udev;
  device_initialize(&ep_dev->dev);
  ep_dev->dev.groups = ep_dev_groups;
  ep_dev->dev.type = &usb_ep_device_type;
  ep_dev->dev.parent = parent;
  dev_set_name(&ep_dev->dev, "ep_%02x", endpoint->desc.bEndpointAddress);
  int retval = device_add(&ep_dev->dev);
  if (retval) {
    put_device(&ep_dev->dev);
    return retval;
  }
  endpoint->ep_dev = ep_dev;
  return 0;
}

void usb_remove_ep_devs(usb_host_endpoint* endpoint) {
  if (!endpoint->ep_dev) return;
  device_unregister(&endpoint->ep_dev->dev);
  endpoint->ep_dev = nullptr;
}

device* usb_ep_device(usb_host_endpoint* endpoint) { return endpoint->ep_dev ? &endpoint->ep_dev->dev : nullptr; }

// The endpoints of the interface's current altsetting, once the interface
// is in the device model and not on its way out.
void usb_create_intf_ep_devs(usb_interface* intf) {
  if (!device_is_registered(&intf->dev) || intf->unregistering) return;
  usb_host_interface* alt = intf->cur_altsetting;
  usb_device* udev = interface_to_usbdev(intf);
  for (int i = 0; i < alt->desc.bNumEndpoints; ++i) usb_create_ep_devs(&intf->dev, &alt->endpoint[i], udev);
}

void usb_remove_intf_ep_devs(usb_interface* intf) {
  usb_host_interface* alt = intf->cur_altsetting;
  for (int i = 0; i < alt->desc.bNumEndpoints; ++i) usb_remove_ep_devs(&alt->endpoint[i]);
}

}  // namespace zelvo
