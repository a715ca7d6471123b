// usbfs: the device files through which programs reach any USB device.
#include <zelvo/kernel.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

int driver_probe(usb_interface*, const usb_device_id*) { return -ENODEV; }
void driver_disconnect(usb_interface*) {}

}  // namespace

usb_driver usbfs_driver = {
    .name = "usbfs",
    .probe = driver_probe,
    .disconnect = driver_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reset_resume = nullptr,
    .pre_reset = nullptr,
    .post_reset = nullptr,
    .id_table = nullptr,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = false,
    .supports_autosuspend = false,
    .disable_hub_initiated_lpm = false,
    .soft_unbind = false,
};

int usb_devio_init() { return 0; }
void usb_devio_cleanup() {}

}  // namespace zelvo
