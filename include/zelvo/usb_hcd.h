// The host-controller framework: how a controller driver describes itself
// (`hc_driver`), the controller record (`usb_hcd`) with its bus, and the
// calls between the framework, the controller drivers and the hub driver.
#pragma once

#include <zelvo/interrupt.h>
#include <zelvo/io.h>
#include <zelvo/timer.h>
#include <zelvo/usb.h>

namespace zelvo {

struct dma_pool;
struct platform_device;

struct usb_bus {
  device* controller;
  s32 busnum;
  const char* bus_name;
  u8 uses_dma;
  u8 uses_pio_for_control;
  u8 otg_port;
  bool is_b_host : 1;
  bool b_hnp_enable : 1;
  bool no_stop_on_short : 1;
  u32 sg_tablesize;
  s32 devnum_next;
  u32 devmap[4];  // 128 addresses
  usb_device* root_hub;
  usb_bus* hs_companion;
  list_head bus_list;
  s32 bandwidth_allocated;
  s32 bandwidth_int_reqs;
  s32 bandwidth_isoc_reqs;
  u32 resuming_ports;
};

struct hc_driver;

inline constexpr u32 HCD_FLAG_HW_ACCESSIBLE = 0, HCD_FLAG_POLL_RH = 2, HCD_FLAG_POLL_PENDING = 3,
                     HCD_FLAG_WAKEUP_PENDING = 4, HCD_FLAG_RH_RUNNING = 5, HCD_FLAG_DEAD = 6;

inline constexpr s32 HC_STATE_HALT = 0, HC_STATE_RUNNING = 0x01, HC_STATE_SUSPENDED = 0x04,
                     HC_STATE_RESUMING = 0x84, HC_STATE_QUIESCING = 0x85;
inline bool HC_IS_RUNNING(s32 state) { return state & HC_STATE_RUNNING; }

struct usb_hcd {
  usb_bus self;
  kref kref_;
  const char* product_desc;
  s32 speed;
  char irq_descr[24];
  timer_list rh_timer;
  urb* status_urb;
  const hc_driver* driver;
  void* phy;
  u32 flags;
  bool rh_registered : 1;
  bool rh_pollable : 1;
  bool msix_enabled : 1;
  bool uses_new_polling : 1;
  bool wireless : 1;
  bool authorized_default : 1;
  bool has_tt : 1;
  u32 irq;
  void __iomem* regs;
  u32 rsrc_start;
  u32 rsrc_len;
  u32 power_budget;
  struct mutex* bandwidth_mutex;
  usb_hcd* shared_hcd;
  usb_hcd* primary_hcd;
  dma_pool* pool[4];
  s32 state;
  alignas(8) unsigned long hcd_priv[];
};

inline bool HCD_HW_ACCESSIBLE(const usb_hcd* h) { return h->flags & (1u << HCD_FLAG_HW_ACCESSIBLE); }
inline bool HCD_POLL_RH(const usb_hcd* h) { return h->flags & (1u << HCD_FLAG_POLL_RH); }
inline bool HCD_RH_RUNNING(const usb_hcd* h) { return h->flags & (1u << HCD_FLAG_RH_RUNNING); }
inline bool HCD_DEAD(const usb_hcd* h) { return h->flags & (1u << HCD_FLAG_DEAD); }

inline constexpr u32 HCD_MEMORY = 0x0001, HCD_LOCAL_MEM = 0x0002, HCD_SHARED = 0x0004, HCD_USB11 = 0x0010,
                     HCD_USB2 = 0x0020, HCD_USB3 = 0x0040, HCD_MASK = 0x0070;

struct hc_driver {
  const char* description;
  const char* product_desc;
  u32 hcd_priv_size;
  irqreturn_t (*irq)(usb_hcd* hcd);
  u32 flags;
  int (*reset)(usb_hcd* hcd);
  int (*start)(usb_hcd* hcd);
  int (*pci_suspend)(usb_hcd* hcd, bool do_wakeup);
  int (*pci_resume)(usb_hcd* hcd, bool hibernated);
  void (*stop)(usb_hcd* hcd);
  void (*shutdown)(usb_hcd* hcd);
  int (*get_frame_number)(usb_hcd* hcd);
  int (*urb_enqueue)(usb_hcd* hcd, urb* u, gfp_t mem_flags);
  int (*urb_dequeue)(usb_hcd* hcd, urb* u, int status);
  int (*map_urb_for_dma)(usb_hcd* hcd, urb* u, gfp_t mem_flags);
  void (*unmap_urb_for_dma)(usb_hcd* hcd, urb* u);
  void (*endpoint_disable)(usb_hcd* hcd, usb_host_endpoint* ep);
  void (*endpoint_reset)(usb_hcd* hcd, usb_host_endpoint* ep);
  int (*hub_status_data)(usb_hcd* hcd, char* buf);
  int (*hub_control)(usb_hcd* hcd, u16 type_req, u16 value, u16 index, char* buf, u16 length);
  int (*bus_suspend)(usb_hcd* hcd);
  int (*bus_resume)(usb_hcd* hcd);
  int (*start_port_reset)(usb_hcd* hcd, u32 port_num);
  void (*relinquish_port)(usb_hcd* hcd, int port);
  int (*port_handed_over)(usb_hcd* hcd, int port);
  void (*clear_tt_buffer_complete)(usb_hcd* hcd, usb_host_endpoint* ep);
  int (*alloc_dev)(usb_hcd* hcd, usb_device* udev);
  void (*free_dev)(usb_hcd* hcd, usb_device* udev);
  // Bulk streams of SuperSpeed endpoints: returns the streams granted.
  int (*alloc_streams)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint** eps, u32 num_eps, u32 num_streams,
                       gfp_t mem_flags);
  int (*free_streams)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint** eps, u32 num_eps, gfp_t mem_flags);
  // Bandwidth of controllers that schedule per endpoint: endpoints are
  // added and dropped, then the whole change is checked or taken back.
  int (*add_endpoint)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint* ep);
  int (*drop_endpoint)(usb_hcd* hcd, usb_device* udev, usb_host_endpoint* ep);
  int (*check_bandwidth)(usb_hcd* hcd, usb_device* udev);
  void (*reset_bandwidth)(usb_hcd* hcd, usb_device* udev);
  // Controllers that keep device state of their own: the address step,
  // a hub's translator set-up, a port reset, and the end of enumeration.
  int (*address_device)(usb_hcd* hcd, usb_device* udev);
  int (*update_hub_device)(usb_hcd* hcd, usb_device* hdev, usb_tt* tt, gfp_t mem_flags);
  int (*reset_device)(usb_hcd* hcd, usb_device* udev);
  int (*update_device)(usb_hcd* hcd, usb_device* udev);
  // Link power management, which no controller of this system offers.
  int (*set_usb2_hw_lpm)(usb_hcd* hcd, usb_device* udev, int enable);
  int (*enable_usb3_lpm_timeout)(usb_hcd* hcd, usb_device* udev, int state);
  int (*disable_usb3_lpm_timeout)(usb_hcd* hcd, usb_device* udev, int state);
  // The controller's own number of a root-hub port.
  int (*find_raw_port_number)(usb_hcd* hcd, int port1);
};

inline usb_hcd* bus_to_hcd(usb_bus* bus) { return container_of(bus, usb_hcd, self); }
// Whether the controller works from buffers in memory of its own, into
// which the framework copies the URBs' buffers.
inline bool hcd_uses_local_mem(const usb_hcd* hcd) { return hcd->driver->flags & HCD_LOCAL_MEM; }
inline void* hcd_priv_of(usb_hcd* hcd) { return hcd->hcd_priv; }

usb_hcd* usb_create_hcd(const hc_driver* driver, device* dev, const char* bus_name);
usb_hcd* usb_create_shared_hcd(const hc_driver* driver, device* dev, const char* bus_name, usb_hcd* primary);
usb_hcd* usb_get_hcd(usb_hcd* hcd);
void usb_put_hcd(usb_hcd* hcd);
bool usb_hcd_is_primary_hcd(usb_hcd* hcd);
int usb_add_hcd(usb_hcd* hcd, u32 irqnum, unsigned long irqflags);
void usb_remove_hcd(usb_hcd* hcd);
void usb_hcd_platform_shutdown(platform_device* dev);
irqreturn_t usb_hcd_irq(int irq, void* hcd);
// Glue for controllers on a PCI bus: the id's driver_data is the
// controller's hc_driver. Probe claims and maps the registers and adds the
// controller on the function's interrupt line (0 or an errno); remove
// takes it all down again; shutdown quiets the controller.
struct pci_dev;
struct pci_device_id;
int usb_hcd_pci_probe(pci_dev* dev, const pci_device_id* id);
void usb_hcd_pci_remove(pci_dev* dev);
void usb_hcd_pci_shutdown(pci_dev* dev);
void usb_hc_died(usb_hcd* hcd);
void usb_hcd_poll_rh_status(usb_hcd* hcd);
void usb_hcd_start_port_resume(usb_bus* bus, int portnum);
void usb_hcd_end_port_resume(usb_bus* bus, int portnum);
int usb_hcd_get_frame_number(usb_device* udev);
// The controller driver's number of root-hub port port1 (port1 itself
// unless the driver numbers its ports otherwise).
int usb_hcd_find_raw_port_number(usb_hcd* hcd, int port1);
int rh_string(int id, usb_hcd* hcd, u8* data, u32 len);

// The URB path through the framework.
int usb_hcd_submit_urb(urb* u, gfp_t mem_flags);
int usb_hcd_unlink_urb(urb* u, int status);
int usb_hcd_link_urb_to_ep(usb_hcd* hcd, urb* u);
// Nanoseconds one transaction of bytecount bytes takes on the bus, bit
// stuffing included; -1 for a speed it does not know.
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount);
int usb_hcd_check_unlink_urb(usb_hcd* hcd, urb* u, int status);
void usb_hcd_unlink_urb_from_ep(usb_hcd* hcd, urb* u);
void usb_hcd_giveback_urb(usb_hcd* hcd, urb* u, int status);
void usb_hcd_flush_endpoint(usb_device* udev, usb_host_endpoint* ep);
void usb_hcd_disable_endpoint(usb_device* udev, usb_host_endpoint* ep);
void usb_hcd_reset_endpoint(usb_device* udev, usb_host_endpoint* ep);
void usb_hcd_synchronize_unlinks(usb_device* udev);
// Tells a controller with a bandwidth check what a configuration (or, with
// none, its removal) or an altsetting change takes; 0 or the driver's
// error, after which the driver has taken the change back. The caller
// holds the controller's bandwidth mutex.
int usb_hcd_alloc_bandwidth(usb_device* udev, usb_host_config* new_config, usb_host_interface* cur_alt,
                            usb_host_interface* new_alt);
// Streams on the interface's SuperSpeed bulk endpoints: the streams the
// controller granted, or -EINVAL when it offers none or an endpoint does
// not qualify.
int usb_alloc_streams(usb_interface* intf, usb_host_endpoint** eps, u32 num_eps, u32 num_streams, gfp_t mem_flags);
void usb_free_streams(usb_interface* intf, usb_host_endpoint** eps, u32 num_eps, gfp_t mem_flags);
int usb_hcd_map_urb_for_dma(usb_hcd* hcd, urb* u, gfp_t mem_flags);
void usb_hcd_unmap_urb_for_dma(usb_hcd* hcd, urb* u);
void usb_hcd_unmap_urb_setup_for_dma(usb_hcd* hcd, urb* u);

extern list_head usb_bus_list;
extern struct mutex usb_bus_list_lock;
extern u32 usb_hcds_loaded;
extern s32 usbcore_authorized_default;

// The SoC's host glue and the EHCI and OHCI drivers' start-up.
int srvt_usb_probe(platform_device* pdev, const char* bus_name, const hc_driver* driver);
int srvt_usb_remove(platform_device* pdev);
// Stop and restart one controller's interrupts and clock share; the
// controller counts as inaccessible in between.
int srvt_usb_suspend(usb_hcd* hcd);
int srvt_usb_resume(usb_hcd* hcd);
int ehci_hcd_init();
void ehci_hcd_cleanup();
int ohci_hcd_mod_init();
void ohci_hcd_mod_exit();

// Hub-driver services the framework and controller drivers call.
void usb_kick_khubd(usb_device* hdev);
void usb_hub_adjust_deviceremovable(usb_device* hdev, u8* desc);
// Asks the hub whose translator carried u's failed or abandoned full- or
// low-speed control or bulk transfer to clear that endpoint's buffer; the
// controller's clear_tt_buffer_complete runs once the request is over.
// Callable in interrupt context; 0 or -ENOMEM.
int usb_hub_clear_tt_buffer(urb* u);
int usb_hub_init();
void usb_hub_cleanup();

// Hub class requests (request type << 8 | request).
inline constexpr u16 ClearHubFeature = 0x2001, ClearPortFeature = 0x2301, GetHubDescriptor = 0xa006,
                     GetHubStatus = 0xa000, GetPortStatus = 0xa300, SetHubFeature = 0x2003,
                     SetPortFeature = 0x2303;
inline constexpr u16 USB_PORT_FEAT_CONNECTION = 0, USB_PORT_FEAT_ENABLE = 1, USB_PORT_FEAT_SUSPEND = 2,
                     USB_PORT_FEAT_OVER_CURRENT = 3, USB_PORT_FEAT_RESET = 4, USB_PORT_FEAT_POWER = 8,
                     USB_PORT_FEAT_LOWSPEED = 9, USB_PORT_FEAT_C_CONNECTION = 16,
                     USB_PORT_FEAT_C_ENABLE = 17, USB_PORT_FEAT_C_SUSPEND = 18,
                     USB_PORT_FEAT_C_OVER_CURRENT = 19, USB_PORT_FEAT_C_RESET = 20, USB_PORT_FEAT_TEST = 21,
                     USB_PORT_FEAT_INDICATOR = 22;
inline constexpr u16 USB_PORT_STAT_CONNECTION = 0x0001, USB_PORT_STAT_ENABLE = 0x0002,
                     USB_PORT_STAT_SUSPEND = 0x0004, USB_PORT_STAT_OVERCURRENT = 0x0008,
                     USB_PORT_STAT_RESET = 0x0010, USB_PORT_STAT_POWER = 0x0100,
                     USB_PORT_STAT_LOW_SPEED = 0x0200, USB_PORT_STAT_HIGH_SPEED = 0x0400,
                     USB_PORT_STAT_TEST = 0x0800, USB_PORT_STAT_INDICATOR = 0x1000;
// The hub's own status and change bits, and its two change features.
inline constexpr u16 HUB_STATUS_LOCAL_POWER = 0x0001, HUB_STATUS_OVERCURRENT = 0x0002;
inline constexpr u16 HUB_CHANGE_LOCAL_POWER = 0x0001, HUB_CHANGE_OVERCURRENT = 0x0002;
inline constexpr u16 C_HUB_LOCAL_POWER = 0, C_HUB_OVER_CURRENT = 1;
inline constexpr u16 USB_PORT_STAT_C_CONNECTION = 0x0001, USB_PORT_STAT_C_ENABLE = 0x0002,
                     USB_PORT_STAT_C_SUSPEND = 0x0004, USB_PORT_STAT_C_OVERCURRENT = 0x0008,
                     USB_PORT_STAT_C_RESET = 0x0010;

}  // namespace zelvo
