// What the files of the USB core share among themselves.
#pragma once

#include <zelvo/printk.h>
#include <zelvo/usb_hcd.h>

namespace zelvo {

// Device messages below the default log level.
#define usb_dbg(dev, fmt, ...) ::zelvo::dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)

extern spinlock device_state_lock;

// Records (usb.cpp).
void usb_release_interface_cache(kref* ref);
int usb_enumerate_device(usb_device* udev);
void usb_detect_interface_quirks(usb_device* udev);

// Drivers (driver.cpp).
int usb_probe_device(device* dev);
int usb_unbind_device(device* dev);
extern usbdrv_wrap usb_generic_wrap;

// Messages (message.cpp).
void usb_release_interface(device* dev);
int usb_if_uevent(device* dev, uevent_env* env);

// Buffers of the host-controller framework (buffer.cpp).
int hcd_buffer_create(usb_hcd* hcd);
void hcd_buffer_destroy(usb_hcd* hcd);
void* hcd_buffer_alloc(usb_bus* bus, u32 size, gfp_t mem_flags, dma_addr_t* dma);
void hcd_buffer_free(usb_bus* bus, u32 size, void* addr, dma_addr_t dma);

// The usbfs device files (devio.cpp).
int usb_devio_init();
void usb_devio_cleanup();
extern usb_driver usbfs_driver;

// Hub driver (hub.cpp).
void usb_hub_mark_children_gone(usb_device* udev);
usb_device** usb_hub_child_slot(usb_device* hdev, int port1);

}  // namespace zelvo
