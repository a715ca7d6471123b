// Bulk streams: SuperSpeed bulk endpoints can carry many transfers at once,
// each on a stream id the controller hands out. Only a controller driver
// that offers both halves is asked, and only for SuperSpeed bulk endpoints.
#include <zelvo/err.h>
#include <zelvo/usb.h>
#include <zelvo/usb_hcd.h>

namespace zelvo {

namespace {

bool all_bulk_endpoints(usb_host_endpoint** eps, u32 num_eps) {
  for (u32 i = 0; i < num_eps; ++i)
    if (!eps[i] || !usb_endpoint_xfer_bulk(&eps[i]->desc)) return false;
  return true;
}

}  // namespace

int usb_alloc_streams(usb_interface* intf, usb_host_endpoint** eps, u32 num_eps, u32 num_streams, gfp_t mem_flags) {
  usb_device* udev = interface_to_usbdev(intf);
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  if (!hcd->driver->alloc_streams || !hcd->driver->free_streams) return -EINVAL;
  if (udev->speed != USB_SPEED_SUPER) return -EINVAL;
  if (!all_bulk_endpoints(eps, num_eps)) return -EINVAL;
  return hcd->driver->alloc_streams(hcd, udev, eps, num_eps, num_streams, mem_flags);
}

void usb_free_streams(usb_interface* intf, usb_host_endpoint** eps, u32 num_eps, gfp_t mem_flags) {
  usb_device* udev = interface_to_usbdev(intf);
  usb_hcd* hcd = bus_to_hcd(udev->bus);
  if (udev->speed != USB_SPEED_SUPER || !all_bulk_endpoints(eps, num_eps)) return;
  if (hcd->driver->free_streams) hcd->driver->free_streams(hcd, udev, eps, num_eps, mem_flags);
}

}  // namespace zelvo
