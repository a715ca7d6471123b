// Devices known to misbehave get quirk bits from these tables once per
// enumeration; the core and the hub driver consult the bits, never the
// device.
#include <zelvo/kernel.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

constexpr u16 VENDOR_PRODUCT = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT;
constexpr u16 INTERFACE_FLAGS =
    USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS | USB_DEVICE_ID_MATCH_INT_PROTOCOL;

constexpr usb_device_id device_row(u16 vendor, u16 product, u32 quirks) {
  return {VENDOR_PRODUCT, vendor, product, 0, 0, 0, 0, 0, 0, 0, 0, 0, quirks};
}

const usb_device_id usb_quirk_list[] = {
    device_row(0x0204, 0x6025, QUIRK_RESET_RESUME),
    device_row(0x03f0, 0x0701, QUIRK_STRING_FETCH_255),
    device_row(0x041e, 0x3020, QUIRK_RESET_RESUME),
    device_row(0x045e, 0x0770, QUIRK_RESET_RESUME),
    device_row(0x046d, 0x08c1, QUIRK_RESET_RESUME),
    device_row(0x046d, 0x08c2, QUIRK_RESET_RESUME),
    device_row(0x046d, 0x08c3, QUIRK_RESET_RESUME),
    device_row(0x046d, 0x08c5, QUIRK_RESET_RESUME),
    device_row(0x046d, 0x08c6, QUIRK_RESET_RESUME),
    device_row(0x046d, 0x08c7, QUIRK_RESET_RESUME),
    device_row(0x046d, 0xc122, QUIRK_DELAY_INIT),
    device_row(0x0471, 0x0155, QUIRK_RESET_RESUME),
    device_row(0x04b4, 0x0526, QUIRK_CONFIG_INTF_STRINGS),
    device_row(0x04d8, 0x000c, QUIRK_CONFIG_INTF_STRINGS),
    device_row(0x04e8, 0x6601, QUIRK_CONFIG_INTF_STRINGS),
    device_row(0x0582, 0x0007, QUIRK_RESET_RESUME),
    device_row(0x0582, 0x0027, QUIRK_RESET_RESUME),
    device_row(0x058f, 0x9254, QUIRK_RESET_RESUME),
    device_row(0x05ac, 0x021a, QUIRK_RESET_RESUME),
    device_row(0x0638, 0x0a13, QUIRK_STRING_FETCH_255),
    device_row(0x06a3, 0x0006, QUIRK_CONFIG_INTF_STRINGS),
    device_row(0x06f8, 0x0804, QUIRK_RESET_RESUME),
    device_row(0x06f8, 0x3005, QUIRK_RESET_RESUME),
    device_row(0x0763, 0x0192, QUIRK_RESET_RESUME),
    device_row(0x08ec, 0x1000, QUIRK_RESET_RESUME),
    device_row(0x0926, 0x3333, QUIRK_CONFIG_INTF_STRINGS),
    device_row(0x0971, 0x2000, QUIRK_NO_SET_INTF),
    // The SoC maker's own USB peripheral.
    device_row(0x0a5c, 0x2100, QUIRK_RESET_RESUME),
    device_row(0x10d6, 0x2200, QUIRK_STRING_FETCH_255),
    device_row(0x1516, 0x8628, QUIRK_RESET_RESUME),
    device_row(0x1908, 0x1315, QUIRK_HONOR_BNUMINTERFACES),
    device_row(0x8086, 0xf1a5, QUIRK_RESET_RESUME),
    {},
};

const usb_device_id usb_interface_quirk_list[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | INTERFACE_FLAGS, 0x046d, 0, 0, 0, 0, 0, 0, 0x0e, 0x01, 0x00, 0, QUIRK_RESET_RESUME},
    {},
};

// Some interface of some configuration, by altsetting 0, passes the
// interface part of the row.
bool any_interface_matches(usb_device* udev, const usb_device_id* id) {
  for (int i = 0; i < udev->descriptor.bNumConfigurations && udev->config; ++i) {
    usb_host_config* config = &udev->config[i];
    for (int j = 0; j < config->desc.bNumInterfaces; ++j) {
      usb_interface_cache* cache = config->intf_cache[j];
      if (cache && cache->num_altsetting > 0 && usb_match_one_id_intf(udev, &cache->altsetting[0], id)) return true;
    }
  }
  return false;
}

u32 quirks_from(usb_device* udev, const usb_device_id* table) {
  u32 quirks = 0;
  for (const usb_device_id* id = table; id->match_flags; ++id) {
    if (!usb_match_device(udev, id)) continue;
    if ((id->match_flags & INTERFACE_FLAGS) && !any_interface_matches(udev, id)) continue;
    quirks |= static_cast<u32>(id->driver_info);
  }
  return quirks;
}

}  // namespace

void usb_detect_quirks(usb_device* udev) {
  udev->quirks = quirks_from(udev, usb_quirk_list);
  // A device that must not be reset is not kept across a reset either.
  udev->persist_enabled = !(udev->quirks & QUIRK_NO_RESET);
}

void usb_detect_interface_quirks(usb_device* udev) { udev->quirks |= quirks_from(udev, usb_interface_quirk_list); }

}  // namespace zelvo
