// Bandwidth reservations of controllers that keep their own per-endpoint
// schedule state: the framework tells the driver which endpoints go and
// come with a configuration or altsetting, and the driver's check decides
// whether the whole change fits. Controllers without a check need nothing.
#include <zelvo/usb_hcd.h>

namespace zelvo {

namespace {

// Endpoints 1 to 15 of the device, OUT before IN for each number; what
// the driver answers does not matter: everything goes.
void drop_all_endpoints(usb_hcd* hcd, usb_device* udev) {
  for (int i = 1; i < 16; ++i) {
    if (udev->ep_out[i]) hcd->driver->drop_endpoint(hcd, udev, udev->ep_out[i]);
    if (udev->ep_in[i]) hcd->driver->drop_endpoint(hcd, udev, udev->ep_in[i]);
  }
}

int add_altsetting(usb_hcd* hcd, usb_device* udev, usb_host_interface* alt) {
  for (int j = 0; j < alt->desc.bNumEndpoints; ++j) {
    int ret = hcd->driver->add_endpoint(hcd, udev, &alt->endpoint[j]);
    if (ret < 0) return ret;
  }
  return 0;
}

int drop_altsetting(usb_hcd* hcd, usb_device* udev, usb_host_interface* alt) {
  for (int j = 0; j < alt->desc.bNumEndpoints; ++j) {
    int ret = hcd->driver->drop_endpoint(hcd, udev, &alt->endpoint[j]);
    if (ret < 0) return ret;
  }
  return 0;
}

// Each interface of a new configuration starts in altsetting 0, or in its
// first altsetting when it has no 0.
int add_configuration(usb_hcd* hcd, usb_device* udev, usb_host_config* config) {
  for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
    usb_interface_cache* cache = config->intf_cache[i];
    if (!cache || !cache->num_altsetting) continue;
    usb_host_interface* alt =
        usb_find_alt_setting(config, cache->altsetting[0].desc.bInterfaceNumber, 0);
    int ret = add_altsetting(hcd, udev, alt ? alt : &cache->altsetting[0]);
    if (ret < 0) return ret;
  }
  return 0;
}

// Moving an interface from cur_alt to new_alt. While the device is being
// reset the controller has forgotten the interface's settings, so what it
// holds is the interface's altsetting 0.
int change_altsetting(usb_hcd* hcd, usb_device* udev, usb_interface* iface, usb_host_interface* cur_alt,
                      usb_host_interface* new_alt) {
  if (iface->resetting_device) {
    cur_alt = usb_altnum_to_altsetting(iface, 0);
    if (!cur_alt) cur_alt = &iface->altsetting[0];
  }
  int ret = drop_altsetting(hcd, udev, cur_alt);
  return ret < 0 ? ret : add_altsetting(hcd, udev, new_alt);
}

}  // namespace

int usb_hcd_alloc_bandwidth(usb_device* udev, usb_host_config* new_config, usb_host_interface* cur_alt,
                            usb_host_interface* new_alt) {
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  if (!hcd->driver->check_bandwidth) return 0;
  if (!new_config && !cur_alt) {
    drop_all_endpoints(hcd, udev);
    hcd->driver->check_bandwidth(hcd, udev);
    return 0;
  }
  int ret = 0;
  if (new_config) {
    drop_all_endpoints(hcd, udev);
    ret = add_configuration(hcd, udev, new_config);
  }
  if (ret >= 0 && cur_alt && new_alt) {
    // An interface the device does not have: nothing was asked of the
    // driver, so there is nothing to take back.
    usb_interface* iface = usb_ifnum_to_if(udev, cur_alt->desc.bInterfaceNumber);
    if (!iface) return -EINVAL;
    ret = change_altsetting(hcd, udev, iface, cur_alt, new_alt);
  }
  if (ret >= 0) ret = hcd->driver->check_bandwidth(hcd, udev);
  if (ret < 0) hcd->driver->reset_bandwidth(hcd, udev);
  return ret;
}

}  // namespace zelvo
