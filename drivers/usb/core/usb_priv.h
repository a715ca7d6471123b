// What the files of the USB core share among themselves.
#pragma once

#include <zelvo/fs.h>
#include <zelvo/notifier.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/usb_hcd.h>

namespace zelvo {

// Device messages below the default log level.
#define usb_dbg(dev, fmt, ...) ::zelvo::dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)

extern spinlock device_state_lock;

// Records (usb.cpp).
void usb_release_interface_cache(kref* ref);
int usb_enumerate_device(usb_device* udev);
void usb_detect_quirks(usb_device* udev);
void usb_detect_interface_quirks(usb_device* udev);
int usb_match_device(usb_device* dev, const usb_device_id* id);
int usb_match_one_id_intf(usb_device* dev, usb_host_interface* alt, const usb_device_id* id);

// The device's quirk bits, from the quirk tables.
inline constexpr u32 QUIRK_STRING_FETCH_255 = 0x01, QUIRK_RESET_RESUME = 0x02, QUIRK_NO_SET_INTF = 0x04,
                     QUIRK_CONFIG_INTF_STRINGS = 0x08, QUIRK_NO_RESET = 0x10, QUIRK_HONOR_BNUMINTERFACES = 0x20,
                     QUIRK_DELAY_INIT = 0x40;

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
extern u32 usbfs_memory_mb;

// Logging of usbfs requests and transfers (devio_snoop.cpp), only while
// usbfs_snoop is set. A transfer with a user URB address is an
// asynchronous one; without, a synchronous one, whose start shows its
// time-out and whose end its status.
extern bool usbfs_snoop;

// Enumeration parameters of the hub driver ("usbcore." options).
extern bool old_scheme_first, use_both_schemes;
extern s32 initial_descriptor_timeout;
int usb_port_init_tries();
bool usb_enumeration_uses_new_scheme(const usb_hcd* hcd, int attempt);
enum snoop_when { SUBMIT, COMPLETE };
void snoop(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void snoop_urb(const usb_device* udev, u32 userurb, u32 pipe, u32 length, int timeout_or_status,
               snoop_when when, const void* data, u32 datalen);
// The first len bytes of data held in a scatter list, dumped as
// snoop_urb dumps a buffer.
void snoop_sg_data(const scatterlist* sg, s32 nents, u32 len);

// The USB notifier chain (usb.cpp): devices bound to the generic driver and
// removed (under the device lock), buses registered and deregistered.
inline constexpr u32 USB_DEVICE_ADD = 0x0001;
inline constexpr u32 USB_DEVICE_REMOVE = 0x0002;
inline constexpr u32 USB_BUS_ADD = 0x0003;
inline constexpr u32 USB_BUS_REMOVE = 0x0004;
void usb_register_notify(notifier_block* nb);
void usb_unregister_notify(notifier_block* nb);
void usb_notify_add_device(usb_device* udev);
void usb_notify_remove_device(usb_device* udev);
void usb_notify_add_bus(usb_bus* bus);
void usb_notify_remove_bus(usb_bus* bus);

// Dynamic ids (dynid.cpp). usb_match_dynamic_id copies the first dynamic
// id that matches into *found (when not null) under the list's lock.
bool usb_match_dynamic_id(usb_interface* intf, usb_driver* drv, usb_device_id* found);
int usb_create_newid_files(usb_driver* drv);
void usb_remove_newid_files(usb_driver* drv);
void usb_free_dynids(usb_driver* drv);

// Attribute files (sysfs.cpp); usb_sysfs_init fills the lists before the
// first device is added.
extern const attribute_group* usb_device_groups[];
extern const attribute_group* usb_interface_groups[];
void usb_sysfs_init();
// The list of deferred configuration changes (message.cpp).
void usb_set_config_init();
// The work function of an interface's queued reset (message.cpp).
void __usb_queue_reset_device(work_struct* ws);
// The binary "descriptors" file, made once the device is registered and
// removed before it is deleted.
int usb_create_sysfs_dev_files(usb_device* udev);
void usb_remove_sysfs_dev_files(usb_device* udev);
// The "interface" string file of the current altsetting, made when the
// interface is registered or changes altsetting.
int usb_create_sysfs_intf_files(usb_interface* intf);
void usb_remove_sysfs_intf_files(usb_interface* intf);

// Endpoint devices (endpoint.cpp): endpoint 0 under its usb_device, the
// endpoints of an interface's current altsetting under the interface.
int usb_create_ep_devs(device* parent, usb_host_endpoint* endpoint, usb_device* udev);
void usb_remove_ep_devs(usb_host_endpoint* endpoint);
device* usb_ep_device(usb_host_endpoint* endpoint);
void usb_create_intf_ep_devs(usb_interface* intf);
void usb_remove_intf_ep_devs(usb_interface* intf);

// Port devices (port.cpp), one "port%d" below each hub's interface.
enum usb_port_connect_type {
  USB_PORT_CONNECT_TYPE_UNKNOWN = 0,
  USB_PORT_CONNECT_TYPE_HOT_PLUG = 1,
  USB_PORT_CONNECT_TYPE_HARD_WIRED = 2,
  USB_PORT_NOT_USED = 3,
};
struct usb_port {
  device dev;
  u8 portnum;
  usb_port_connect_type connect_type;
  bool power_is_on;
  // The port gave up its power-management reference for the device on
  // it; that device's disconnect takes the mark away. Ports are not
  // powered down at run time here, so nothing sets it.
  bool did_runtime_put;
};
// The port device of hdev's port port1: null for a device that is no
// hub, a port it does not have or one whose device could not be made.
usb_port* usb_hub_port_device(usb_device* hdev, int port1);
// A registered device and its port device name each other in sysfs:
// "port" in the device's directory, "device" in the port's. Linking fails
// with sysfs's error and leaves neither link behind; unlinking also clears
// the port's did_runtime_put.
int usb_port_link_device(usb_device* udev);
void usb_port_unlink_device(usb_device* udev);
// Takes a registered device out of the device model: its children, its
// drivers and interfaces, endpoints, files and registration go; its
// number, controller state and references stay for the caller.
void usb_unregister_device(usb_device* udev);
struct usb_hub;
// Switches a hub port's power and records it, so that later power-ups of
// the hub keep the port as set: the request's result (-EINVAL for a port
// the hub does not have).
int usb_hub_set_port_power(usb_device* hdev, int port1, bool on);
// Keeps khubd off a port (as a reset in place does) or gives it back.
void usb_hub_hold_port(usb_device* hdev, int port1, bool hold);
int usb_hub_create_port_device(usb_hub* hub, int port1);
void usb_hub_remove_port_device(usb_hub* hub, int port1);
// Marks a hub port as having signalled a remote wake-up and lets khubd
// look at it; nothing for a device that is not a hub.
void usb_wakeup_notification(usb_device* hdev, u32 port1);
// Whether hdev's hub driver was bound through the match-table row that
// asks for its ports to be checked before they are auto-suspended.
bool usb_hub_checks_port_auto_suspend(usb_device* hdev);
// How a hub port is wired; nothing in the system learns it, so it stays
// UNKNOWN unless set here (UNKNOWN for a port the hub does not have).
void usb_set_hub_port_connect_type(usb_device* hdev, int port1, usb_port_connect_type type);
usb_port_connect_type usb_get_hub_port_connect_type(usb_device* hdev, int port1);
// Disconnects the device from its hub port and keeps the port from
// enumerating it again until it is replugged: -EINVAL for a root hub.
int usb_remove_device(usb_device* udev);

// The USB character major, whose minors interface drivers take (file.cpp).
int usb_major_init();
void usb_major_cleanup();

// The text listing of every bus and device (devices.cpp). A dump writes
// the device's lines and its children's to the user buffer, past the bytes
// still to skip, and returns the bytes written or a negative error.
ssize_t usb_device_dump(u32* buffer, size_t* nbytes, s64* skip_bytes, s64* file_offset, usb_device* usbdev,
                        usb_bus* bus, u32 level, u32 port, u32 count);
ssize_t usb_device_read(file* f, u32 buf, size_t nbytes, s64* ppos);
s64 usb_device_lseek(file* f, s64 offset, int whence);
u32 usb_device_poll(file* f, poll_table* wait);
// A device came or went: pollers of the listing see a change.
void usbfs_conn_disc_event();
void usb_devices_init();
extern const file_operations usbfs_devices_fops;

// Translator buffer clearing (hub_tt.cpp): a hub's translator is made
// ready at configuration; its owed clears are sent before the hub goes.
void usb_hub_tt_init(usb_tt* tt);
void usb_hub_tt_flush(usb_tt* tt);

// Hub driver (hub.cpp).
// Request types of the hub class: to the hub itself, or to one of its ports.
inline constexpr u8 USB_RT_HUB = USB_TYPE_CLASS | USB_RECIP_DEVICE;
inline constexpr u8 USB_RT_PORT = USB_TYPE_CLASS | USB_RECIP_OTHER;
device* usb_hub_intfdev(usb_hub* hub);
usb_port** usb_hub_port_slot(usb_hub* hub, int port1);
void usb_hub_mark_children_gone(usb_device* udev);
usb_device** usb_hub_child_slot(usb_device* hdev, int port1);
// Ports that a usbfs file (owner) claims for itself: 0, -EBUSY when the
// port has an owner, -ENOENT when releasing another's, -ENODEV for a hub
// that is gone, -EINVAL for no such port.
int usb_hub_claim_port(usb_device* hdev, u32 port1, void* owner);
int usb_hub_release_port(usb_device* hdev, u32 port1, void* owner);
void usb_hub_release_all_ports(usb_device* hdev, void* owner);
// Whether the port udev hangs on has an owner.
bool usb_device_is_owned(usb_device* udev);

}  // namespace zelvo
