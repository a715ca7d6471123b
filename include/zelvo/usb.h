// The USB core as drivers see it: descriptors as they travel on the wire,
// the records of devices, interfaces and endpoints, URBs and pipes,
// synchronous messages and driver binding.
#pragma once

#include <asm/dma-coherent.h>
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/device.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct scatterlist;

// Error numbers of the USB paths that the common list lacks (the platform's
// numbering).
inline constexpr int EXFULL = 52, ENOSR = 63, ECOMM = 70, EILSEQ = 88, ESHUTDOWN = 143;

// ---- Wire formats (little-endian, packed) ----------------------------------------

inline u16 usb_le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline void usb_put_le16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void usb_put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

struct usb_ctrlrequest {
  u8 bRequestType;
  u8 bRequest;
  u16 wValue;
  u16 wIndex;
  u16 wLength;
} __attribute__((packed));
static_assert(sizeof(usb_ctrlrequest) == 8);

struct usb_descriptor_header {
  u8 bLength;
  u8 bDescriptorType;
} __attribute__((packed));

struct usb_device_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 bcdUSB;
  u8 bDeviceClass;
  u8 bDeviceSubClass;
  u8 bDeviceProtocol;
  u8 bMaxPacketSize0;
  u16 idVendor;
  u16 idProduct;
  u16 bcdDevice;
  u8 iManufacturer;
  u8 iProduct;
  u8 iSerialNumber;
  u8 bNumConfigurations;
} __attribute__((packed));
static_assert(sizeof(usb_device_descriptor) == 18);

struct usb_config_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 wTotalLength;
  u8 bNumInterfaces;
  u8 bConfigurationValue;
  u8 iConfiguration;
  u8 bmAttributes;
  u8 bMaxPower;
} __attribute__((packed));
static_assert(sizeof(usb_config_descriptor) == 9);

// Groups the interfaces of one function of a composite device.
struct usb_interface_assoc_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bFirstInterface;
  u8 bInterfaceCount;
  u8 bFunctionClass;
  u8 bFunctionSubClass;
  u8 bFunctionProtocol;
  u8 iFunction;
} __attribute__((packed));
static_assert(sizeof(usb_interface_assoc_descriptor) == 8);

struct usb_interface_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bInterfaceNumber;
  u8 bAlternateSetting;
  u8 bNumEndpoints;
  u8 bInterfaceClass;
  u8 bInterfaceSubClass;
  u8 bInterfaceProtocol;
  u8 iInterface;
} __attribute__((packed));
static_assert(sizeof(usb_interface_descriptor) == 9);

// The 7 standard bytes and the two audio bytes.
struct usb_endpoint_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bEndpointAddress;
  u8 bmAttributes;
  u16 wMaxPacketSize;
  u8 bInterval;
  u8 bRefresh;
  u8 bSynchAddress;
} __attribute__((packed));
static_assert(sizeof(usb_endpoint_descriptor) == 9);
inline constexpr u32 USB_DT_ENDPOINT_SIZE = 7;
inline constexpr u32 USB_DT_ENDPOINT_AUDIO_SIZE = 9;

struct usb_hub_descriptor_header {
  u8 bDescLength;
  u8 bDescriptorType;
  u8 bNbrPorts;
  u16 wHubCharacteristics;
  u8 bPwrOn2PwrGood;
  u8 bHubContrCurrent;
} __attribute__((packed));

// The Binary Object Store: its header and the device capabilities after
// it, each kept in place in the set as the device returned it.
struct usb_bos_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u16 wTotalLength;
  u8 bNumDeviceCaps;
} __attribute__((packed));
static_assert(sizeof(usb_bos_descriptor) == 5);

struct usb_dev_cap_header {
  u8 bLength;
  u8 bDescriptorType;
  u8 bDevCapabilityType;
} __attribute__((packed));

struct usb_ext_cap_descriptor {  // USB 2.0 extension
  u8 bLength;
  u8 bDescriptorType;
  u8 bDevCapabilityType;
  u32 bmAttributes;
} __attribute__((packed));
static_assert(sizeof(usb_ext_cap_descriptor) == 7);
inline constexpr u32 USB_LPM_SUPPORT = 1u << 1;

struct usb_ss_cap_descriptor {  // SuperSpeed
  u8 bLength;
  u8 bDescriptorType;
  u8 bDevCapabilityType;
  u8 bmAttributes;
  u16 wSpeedSupported;
  u8 bFunctionalitySupport;
  u8 bU1devExitLat;
  u16 bU2DevExitLat;
} __attribute__((packed));
static_assert(sizeof(usb_ss_cap_descriptor) == 10);
inline constexpr u8 USB_LTM_SUPPORT = 1u << 1;  // SuperSpeed bmAttributes: latency tolerance messages

struct usb_ss_container_id_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bDevCapabilityType;
  u8 bReserved;
  u8 ContainerID[16];
} __attribute__((packed));
static_assert(sizeof(usb_ss_container_id_descriptor) == 20);

inline constexpr u8 USB_DT_DEVICE_CAPABILITY = 16;
inline constexpr u8 USB_CAP_TYPE_EXT = 2, USB_SS_CAP_TYPE = 3, CONTAINER_ID_TYPE = 4;

// A device's BOS set (owned) and the capabilities found in it.
struct usb_host_bos {
  usb_bos_descriptor* desc;
  usb_ext_cap_descriptor* ext_cap;
  usb_ss_cap_descriptor* ss_cap;
  usb_ss_container_id_descriptor* ss_id;
};

inline constexpr u8 USB_DT_DEVICE = 1, USB_DT_CONFIG = 2, USB_DT_STRING = 3, USB_DT_INTERFACE = 4,
                    USB_DT_ENDPOINT = 5, USB_DT_DEVICE_QUALIFIER = 6, USB_DT_OTHER_SPEED_CONFIG = 7,
                    USB_DT_INTERFACE_ASSOCIATION = 11, USB_DT_BOS = 15, USB_DT_HUB = 0x29;
inline constexpr u32 USB_DT_DEVICE_SIZE = 18, USB_DT_CONFIG_SIZE = 9, USB_DT_INTERFACE_SIZE = 9;

inline constexpr u8 USB_DIR_OUT = 0, USB_DIR_IN = 0x80;
inline constexpr u8 USB_TYPE_STANDARD = 0x00, USB_TYPE_CLASS = 0x20, USB_TYPE_VENDOR = 0x40, USB_TYPE_MASK = 0x60;
inline constexpr u8 USB_RECIP_DEVICE = 0, USB_RECIP_INTERFACE = 1, USB_RECIP_ENDPOINT = 2, USB_RECIP_OTHER = 3;
inline constexpr u8 USB_REQ_GET_STATUS = 0, USB_REQ_CLEAR_FEATURE = 1, USB_REQ_SET_FEATURE = 3,
                    USB_REQ_SET_ADDRESS = 5, USB_REQ_GET_DESCRIPTOR = 6, USB_REQ_SET_DESCRIPTOR = 7,
                    USB_REQ_GET_CONFIGURATION = 8, USB_REQ_SET_CONFIGURATION = 9,
                    USB_REQ_GET_INTERFACE = 10, USB_REQ_SET_INTERFACE = 11;
inline constexpr u16 USB_ENDPOINT_HALT = 0;

inline constexpr u8 USB_ENDPOINT_NUMBER_MASK = 0x0f, USB_ENDPOINT_DIR_MASK = 0x80,
                    USB_ENDPOINT_XFERTYPE_MASK = 0x03;
inline constexpr u8 USB_ENDPOINT_XFER_CONTROL = 0, USB_ENDPOINT_XFER_ISOC = 1, USB_ENDPOINT_XFER_BULK = 2,
                    USB_ENDPOINT_XFER_INT = 3;
inline constexpr u8 USB_CLASS_PER_INTERFACE = 0, USB_CLASS_MASS_STORAGE = 8, USB_CLASS_HUB = 9,
                    USB_CLASS_VENDOR = 0xff;

inline int usb_endpoint_num(const usb_endpoint_descriptor* d) { return d->bEndpointAddress & 0x0f; }
inline int usb_endpoint_type(const usb_endpoint_descriptor* d) { return d->bmAttributes & 3; }
inline bool usb_endpoint_dir_in(const usb_endpoint_descriptor* d) { return d->bEndpointAddress & USB_DIR_IN; }
inline bool usb_endpoint_xfer_bulk(const usb_endpoint_descriptor* d) {
  return usb_endpoint_type(d) == USB_ENDPOINT_XFER_BULK;
}
inline bool usb_endpoint_xfer_int(const usb_endpoint_descriptor* d) {
  return usb_endpoint_type(d) == USB_ENDPOINT_XFER_INT;
}
inline u16 usb_endpoint_maxp(const usb_endpoint_descriptor* d) { return d->wMaxPacketSize; }

// ---- Device states and speeds ----------------------------------------------------

enum usb_device_state : s32 {
  USB_STATE_NOTATTACHED = 0,
  USB_STATE_ATTACHED,
  USB_STATE_POWERED,
  USB_STATE_RECONNECTING,
  USB_STATE_UNAUTHENTICATED,
  USB_STATE_DEFAULT,
  USB_STATE_ADDRESS,
  USB_STATE_CONFIGURED,
  USB_STATE_SUSPENDED,
};

enum usb_device_speed : s32 {
  USB_SPEED_UNKNOWN = 0,
  USB_SPEED_LOW,
  USB_SPEED_FULL,
  USB_SPEED_HIGH,
  USB_SPEED_WIRELESS,
  USB_SPEED_SUPER,
};
const char* usb_speed_string(int speed);

enum usb_device_removable : s32 { USB_DEVICE_REMOVABLE_UNKNOWN = 0, USB_DEVICE_REMOVABLE, USB_DEVICE_FIXED };

inline constexpr int USB_MAXCHILDREN = 31;
inline constexpr int USB_MAXCONFIG = 8;
inline constexpr int USB_MAXINTERFACES = 32;
inline constexpr int USB_MAXIADS = USB_MAXINTERFACES / 2;
inline constexpr int USB_MAXALTSETTING = 128;
inline constexpr int USB_MAXENDPOINTS = 30;

// ---- Records ---------------------------------------------------------------------

struct urb;
struct usb_bus;
struct usb_device;

// The transaction translator of a high-speed hub, serving its full- and
// low-speed devices. A transfer through it that a controller abandoned
// leaves its buffer in use; clear_list holds the buffer clears owed to
// the hub, sent by clear_work (hub_tt_work).
struct usb_tt {
  usb_device* hub;
  s32 multi;
  u32 think_time;
  void* hcpriv;
  spinlock lock;
  list_head clear_list;
  work_struct clear_work;
};
struct ep_device;

struct usb_host_endpoint {
  usb_endpoint_descriptor desc;
  u8 ss_ep_comp[6];
  list_head urb_list;
  void* hcpriv;
  ep_device* ep_dev;
  u8* extra;
  s32 extralen;
  s32 enabled;
};

struct usb_host_interface {
  usb_interface_descriptor desc;
  s32 extralen;
  u8* extra;
  usb_host_endpoint* endpoint;
  char* string;
};

enum usb_interface_condition : s32 {
  USB_INTERFACE_UNBOUND = 0,
  USB_INTERFACE_BINDING,
  USB_INTERFACE_BOUND,
  USB_INTERFACE_UNBINDING,
};

struct usb_interface {
  usb_host_interface* altsetting;
  usb_host_interface* cur_altsetting;
  u32 num_altsetting;
  usb_interface_assoc_descriptor* intf_assoc;
  s32 minor;
  usb_interface_condition condition;
  bool sysfs_files_created : 1;
  bool ep_devs_created : 1;
  bool unregistering : 1;
  bool needs_remote_wakeup : 1;
  bool needs_altsetting0 : 1;
  bool needs_binding : 1;
  bool reset_running : 1;
  bool resetting_device : 1;
  alignas(8) device dev;
  device* usb_dev;
  atomic_t pm_usage_cnt;
  work_struct reset_ws;
};
inline usb_interface* to_usb_interface(device* d) { return container_of(d, usb_interface, dev); }

// The altsettings of one interface number of a configuration, shared by
// the interfaces made each time the configuration is installed.
struct usb_interface_cache {
  u32 num_altsetting;
  kref ref;
  usb_host_interface altsetting[];
};

struct usb_host_config {
  usb_config_descriptor desc;
  char* string;
  usb_interface_assoc_descriptor* intf_assoc[USB_MAXIADS];  // into the raw configuration
  usb_interface* interface[USB_MAXINTERFACES];
  usb_interface_cache* intf_cache[USB_MAXINTERFACES];
  u8* extra;
  s32 extralen;
};

struct usb_device {
  s32 devnum;
  char devpath[16];
  u32 route;
  usb_device_state state;
  usb_device_speed speed;
  usb_tt* tt;
  s32 ttport;
  u32 toggle[2];
  usb_device* parent;
  usb_bus* bus;
  usb_host_endpoint ep0;
  alignas(8) device dev;
  usb_device_descriptor descriptor;
  usb_host_bos* bos;
  usb_host_config* config;
  usb_host_config* actconfig;
  usb_host_endpoint* ep_in[16];
  usb_host_endpoint* ep_out[16];
  char** rawdescriptors;
  u16 bus_mA;
  u8 portnum;
  u8 level;
  bool can_submit : 1;
  bool persist_enabled : 1;
  bool have_langid : 1;
  bool authorized : 1;
  bool authenticated : 1;
  bool wusb : 1;
  bool lpm_capable : 1;
  bool usb2_hw_lpm_capable : 1;
  bool usb2_hw_lpm_enabled : 1;
  bool usb3_lpm_enabled : 1;
  s32 string_langid;
  char* product;
  char* manufacturer;
  char* serial;
  list_head filelist;
  s32 maxchild;
  u32 quirks;
  atomic_t urbnum;
  unsigned long active_duration;
  void* wusb_dev;
  s32 slot_id;
  usb_device_removable removable;
  u32 lpm_disable_count;
};
inline usb_device* to_usb_device(device* d) { return container_of(d, usb_device, dev); }
inline usb_device* interface_to_usbdev(usb_interface* intf) { return to_usb_device(intf->dev.parent); }

extern bus_type usb_bus_type;
extern const device_type usb_device_type;
extern const device_type usb_if_device_type;
inline bool is_usb_device(const device* d) { return d->type == &usb_device_type; }
inline bool is_usb_interface(const device* d) { return d->type == &usb_if_device_type; }

inline void* usb_get_intfdata(usb_interface* intf) { return dev_get_drvdata(&intf->dev); }
inline void usb_set_intfdata(usb_interface* intf, void* data) { dev_set_drvdata(&intf->dev, data); }

// Device records and their lifetime.
usb_device* usb_alloc_dev(usb_device* parent, usb_bus* bus, u32 port1);
usb_device* usb_get_dev(usb_device* udev);
void usb_put_dev(usb_device* udev);
usb_interface* usb_get_intf(usb_interface* intf);
void usb_put_intf(usb_interface* intf);
void usb_set_device_state(usb_device* udev, usb_device_state new_state);
int usb_new_device(usb_device* udev);
void usb_disconnect(usb_device** pdev);
int usb_authorize_device(usb_device* udev);
int usb_deauthorize_device(usb_device* udev);
usb_interface* usb_ifnum_to_if(const usb_device* udev, u32 ifnum);
usb_host_interface* usb_altnum_to_altsetting(const usb_interface* intf, u32 altnum);
usb_host_interface* usb_find_alt_setting(usb_host_config* config, u32 iface_num, u32 alt_num);
int __usb_get_extra_descriptor(u8* buffer, u32 size, u8 type, void** out);
int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface);
inline void usb_lock_device(usb_device* udev) { device_lock(&udev->dev); }
inline void usb_unlock_device(usb_device* udev) { device_unlock(&udev->dev); }
int usb_get_current_frame_number(usb_device* udev);
void* usb_alloc_coherent(usb_device* udev, u32 size, gfp_t mem_flags, dma_addr_t* dma);
void usb_free_coherent(usb_device* udev, u32 size, void* addr, dma_addr_t dma);
bool usb_disabled();
int usb_init();
void usb_exit();
// Device numbers on a bus.
void usb_choose_address(usb_device* udev);
void usb_release_address(usb_device* udev);
usb_device* usb_hub_find_child(usb_device* hdev, int port1);

// ---- Pipes and URBs ----------------------------------------------------------------

inline constexpr u32 PIPE_ISOCHRONOUS = 0, PIPE_INTERRUPT = 1, PIPE_CONTROL = 2, PIPE_BULK = 3;
inline u32 usb_pipein(u32 pipe) { return pipe & USB_DIR_IN; }
inline u32 usb_pipeout(u32 pipe) { return !usb_pipein(pipe); }
inline u32 usb_pipedevice(u32 pipe) { return (pipe >> 8) & 0x7f; }
inline u32 usb_pipeendpoint(u32 pipe) { return (pipe >> 15) & 0xf; }
inline u32 usb_pipetype(u32 pipe) { return (pipe >> 30) & 3; }
inline bool usb_pipecontrol(u32 pipe) { return usb_pipetype(pipe) == PIPE_CONTROL; }
inline bool usb_pipebulk(u32 pipe) { return usb_pipetype(pipe) == PIPE_BULK; }
inline bool usb_pipeint(u32 pipe) { return usb_pipetype(pipe) == PIPE_INTERRUPT; }
inline bool usb_pipeisoc(u32 pipe) { return usb_pipetype(pipe) == PIPE_ISOCHRONOUS; }
inline u32 __create_pipe(const usb_device* dev, u32 endpoint) {
  return static_cast<u32>(dev->devnum) << 8 | endpoint << 15;
}
inline u32 usb_sndctrlpipe(const usb_device* d, u32 ep) { return PIPE_CONTROL << 30 | __create_pipe(d, ep); }
inline u32 usb_rcvctrlpipe(const usb_device* d, u32 ep) {
  return PIPE_CONTROL << 30 | __create_pipe(d, ep) | USB_DIR_IN;
}
inline u32 usb_sndbulkpipe(const usb_device* d, u32 ep) { return PIPE_BULK << 30 | __create_pipe(d, ep); }
inline u32 usb_rcvbulkpipe(const usb_device* d, u32 ep) {
  return PIPE_BULK << 30 | __create_pipe(d, ep) | USB_DIR_IN;
}
inline u32 usb_sndintpipe(const usb_device* d, u32 ep) { return PIPE_INTERRUPT << 30 | __create_pipe(d, ep); }
inline u32 usb_rcvintpipe(const usb_device* d, u32 ep) {
  return PIPE_INTERRUPT << 30 | __create_pipe(d, ep) | USB_DIR_IN;
}
inline u32 usb_sndisocpipe(const usb_device* d, u32 ep) { return PIPE_ISOCHRONOUS << 30 | __create_pipe(d, ep); }
inline u32 usb_rcvisocpipe(const usb_device* d, u32 ep) {
  return PIPE_ISOCHRONOUS << 30 | __create_pipe(d, ep) | USB_DIR_IN;
}
// The default pipes of a device that has no address yet.
inline u32 usb_sndaddr0pipe() { return PIPE_CONTROL << 30; }
inline u32 usb_rcvaddr0pipe() { return PIPE_CONTROL << 30 | USB_DIR_IN; }
inline usb_host_endpoint* usb_pipe_endpoint(usb_device* dev, u32 pipe) {
  usb_host_endpoint** eps = usb_pipein(pipe) ? dev->ep_in : dev->ep_out;
  return eps[usb_pipeendpoint(pipe)];
}
u16 usb_maxpacket(usb_device* udev, u32 pipe, int is_out);

// Data toggles, one bit per endpoint number and direction.
inline int usb_gettoggle(const usb_device* d, u32 ep, int out) { return (d->toggle[out] >> ep) & 1; }
inline void usb_settoggle(usb_device* d, u32 ep, int out, int bit) {
  d->toggle[out] = (d->toggle[out] & ~(1u << ep)) | static_cast<u32>(bit) << ep;
}

// Transfer flags.
inline constexpr u32 URB_SHORT_NOT_OK = 0x0001, URB_ISO_ASAP = 0x0002, URB_NO_TRANSFER_DMA_MAP = 0x0004,
                     URB_NO_FSBR = 0x0020, URB_ZERO_PACKET = 0x0040, URB_NO_INTERRUPT = 0x0080,
                     URB_FREE_BUFFER = 0x0100, URB_DIR_IN = 0x0200, URB_DIR_OUT = 0,
                     URB_DIR_MASK = URB_DIR_IN, URB_DMA_MAP_SINGLE = 0x00010000,
                     URB_DMA_MAP_PAGE = 0x00020000, URB_DMA_MAP_SG = 0x00040000,
                     URB_MAP_LOCAL = 0x00080000, URB_SETUP_MAP_SINGLE = 0x00100000,
                     URB_SETUP_MAP_LOCAL = 0x00200000, URB_DMA_SG_COMBINED = 0x00400000,
                     URB_ALIGNED_TEMP_BUFFER = 0x00800000;

struct usb_iso_packet_descriptor {
  u32 offset;
  u32 length;
  u32 actual_length;
  s32 status;
};

struct usb_anchor {
  list_head urb_list;
  waitqueue_head wait;
  spinlock lock;
  atomic_t suspend_wakeups;
  bool poisoned : 1;
};
void init_usb_anchor(usb_anchor* anchor);

using usb_complete_t = void (*)(urb* u);

struct urb {
  kref kref_;
  void* hcpriv;
  atomic_t use_count;
  atomic_t reject;
  s32 unlinked;
  list_head urb_list;
  list_head anchor_list;
  usb_anchor* anchor;
  usb_device* dev;
  usb_host_endpoint* ep;
  u32 pipe;
  u32 stream_id;
  s32 status;
  u32 transfer_flags;
  void* transfer_buffer;
  dma_addr_t transfer_dma;
  scatterlist* sg;
  s32 num_mapped_sgs;
  s32 num_sgs;
  u32 transfer_buffer_length;
  u32 actual_length;
  u8* setup_packet;
  dma_addr_t setup_dma;
  s32 start_frame;
  s32 number_of_packets;
  s32 interval;
  s32 error_count;
  void* context;
  usb_complete_t complete;
  usb_iso_packet_descriptor iso_frame_desc[];
};

urb* usb_alloc_urb(int iso_packets, gfp_t mem_flags);
void usb_init_urb(urb* u);
void usb_free_urb(urb* u);
urb* usb_get_urb(urb* u);
int usb_submit_urb(urb* u, gfp_t mem_flags);
int usb_unlink_urb(urb* u);
void usb_kill_urb(urb* u);
void usb_poison_urb(urb* u);
void usb_unpoison_urb(urb* u);
void usb_block_urb(urb* u);
int usb_urb_dir_in(const urb* u);
inline int usb_urb_dir_out(const urb* u) { return !usb_urb_dir_in(u); }
void usb_anchor_urb(urb* u, usb_anchor* anchor);
void usb_unanchor_urb(urb* u);
void usb_kill_anchored_urbs(usb_anchor* anchor);
void usb_poison_anchored_urbs(usb_anchor* anchor);
void usb_unpoison_anchored_urbs(usb_anchor* anchor);
void usb_unlink_anchored_urbs(usb_anchor* anchor);
int usb_wait_anchor_empty_timeout(usb_anchor* anchor, u32 timeout_ms);
urb* usb_get_from_anchor(usb_anchor* anchor);
void usb_scuttle_anchored_urbs(usb_anchor* anchor);
bool usb_anchor_empty(usb_anchor* anchor);

inline void usb_fill_control_urb(urb* u, usb_device* dev, u32 pipe, u8* setup, void* buf, u32 len,
                                 usb_complete_t complete, void* context) {
  u->dev = dev;
  u->pipe = pipe;
  u->setup_packet = setup;
  u->transfer_buffer = buf;
  u->transfer_buffer_length = len;
  u->complete = complete;
  u->context = context;
}
inline void usb_fill_bulk_urb(urb* u, usb_device* dev, u32 pipe, void* buf, u32 len, usb_complete_t complete,
                              void* context) {
  u->dev = dev;
  u->pipe = pipe;
  u->transfer_buffer = buf;
  u->transfer_buffer_length = len;
  u->complete = complete;
  u->context = context;
}
void usb_fill_int_urb(urb* u, usb_device* dev, u32 pipe, void* buf, u32 len, usb_complete_t complete,
                      void* context, int interval);

// ---- Synchronous messages and standard requests ------------------------------------

inline constexpr int USB_CTRL_GET_TIMEOUT = 5000, USB_CTRL_SET_TIMEOUT = 5000;

int usb_control_msg(usb_device* dev, u32 pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                    u16 size, int timeout);
int usb_bulk_msg(usb_device* dev, u32 pipe, void* data, int len, int* actual_length, int timeout);
int usb_interrupt_msg(usb_device* dev, u32 pipe, void* data, int len, int* actual_length, int timeout);
int usb_start_wait_urb(urb* u, int timeout, int* actual_length);

// One bulk or interrupt transfer over a scatter list: a single URB when the
// controller takes lists, else one URB per entry.
struct usb_sg_request {
  int status;  // 0 while all is well; the first error; -ECONNRESET after a cancel
  u32 bytes;   // moved so far
  spinlock lock;
  usb_device* dev;
  u32 pipe;
  int entries;
  urb** urbs;
  int count;  // URBs not yet completed, or never to be submitted
  completion complete;
};
int usb_sg_init(usb_sg_request* io, usb_device* dev, u32 pipe, u32 period, scatterlist* sg, int nents, u32 length,
                gfp_t mem_flags);
void usb_sg_wait(usb_sg_request* io);
void usb_sg_cancel(usb_sg_request* io);
int usb_get_descriptor(usb_device* dev, u8 desctype, u8 descindex, void* buf, int size);
int usb_get_device_descriptor(usb_device* dev, u32 size);
int usb_get_status(usb_device* dev, int type, int target, void* data);
int usb_string(usb_device* dev, int index, char* buf, u32 size);
char* usb_cache_string(usb_device* udev, int index);
int usb_clear_halt(usb_device* dev, u32 pipe);
int usb_set_configuration(usb_device* dev, int configuration);
// Asks for a configuration change from where the device lock cannot be
// taken (a driver's probe): 0 or -ENOMEM; the change runs later in a work
// item, unless another change to the device comes first.
int usb_driver_set_configuration(usb_device* udev, int config);
int usb_set_interface(usb_device* dev, int ifnum, int alternate);
int usb_reset_configuration(usb_device* dev);
void usb_enable_endpoint(usb_device* dev, usb_host_endpoint* ep, bool reset_ep);
void usb_disable_endpoint(usb_device* dev, u32 epaddr, bool reset_hardware);
void usb_disable_interface(usb_device* dev, usb_interface* intf, bool reset_hardware);
void usb_enable_interface(usb_device* dev, usb_interface* intf, bool reset_eps);
void usb_disable_device(usb_device* dev, int skip_ep0);
void usb_reset_endpoint(usb_device* dev, u32 epaddr);

// ---- Descriptor parsing --------------------------------------------------------------

int usb_get_configuration(usb_device* dev);
void usb_destroy_configuration(usb_device* dev);
// Reads the device's BOS set into dev->bos: 0, -ENOMEM, -EINVAL, -ENOMSG
// or the read's error.
int usb_get_bos_descriptor(usb_device* dev);
void usb_release_bos_descriptor(usb_device* dev);
// Whether a SuperSpeed device says in its BOS set that it sends latency
// tolerance messages.
bool usb_device_supports_ltm(const usb_device* udev);
// Link power management and latency tolerance messages, bracketed around
// bandwidth changes and driver binding: the disables give 0 or an error,
// the enables undo a disable that succeeded. The unlocked forms take the
// controller's bandwidth mutex themselves.
int usb_disable_lpm(usb_device* udev);
int usb_unlocked_disable_lpm(usb_device* udev);
void usb_enable_lpm(usb_device* udev);
void usb_unlocked_enable_lpm(usb_device* udev);
int usb_disable_ltm(usb_device* udev);
void usb_enable_ltm(usb_device* udev);
// Finds the capabilities in a BOS set of total bytes whose header
// bos->desc points to.
void usb_parse_bos_capabilities(usb_device* dev, usb_host_bos* bos, u32 total);
// Parses one configuration descriptor set of size bytes into config.
int usb_parse_configuration(usb_device* dev, int cfgidx, usb_host_config* config, u8* buffer, int size);

// ---- Drivers -------------------------------------------------------------------------

inline constexpr u16 USB_DEVICE_ID_MATCH_VENDOR = 0x0001, USB_DEVICE_ID_MATCH_PRODUCT = 0x0002,
                     USB_DEVICE_ID_MATCH_DEV_LO = 0x0004, USB_DEVICE_ID_MATCH_DEV_HI = 0x0008,
                     USB_DEVICE_ID_MATCH_DEV_CLASS = 0x0010, USB_DEVICE_ID_MATCH_DEV_SUBCLASS = 0x0020,
                     USB_DEVICE_ID_MATCH_DEV_PROTOCOL = 0x0040, USB_DEVICE_ID_MATCH_INT_CLASS = 0x0080,
                     USB_DEVICE_ID_MATCH_INT_SUBCLASS = 0x0100, USB_DEVICE_ID_MATCH_INT_PROTOCOL = 0x0200,
                     USB_DEVICE_ID_MATCH_INT_NUMBER = 0x0400;

struct usb_device_id {
  u16 match_flags;
  u16 idVendor;
  u16 idProduct;
  u16 bcdDevice_lo;
  u16 bcdDevice_hi;
  u8 bDeviceClass;
  u8 bDeviceSubClass;
  u8 bDeviceProtocol;
  u8 bInterfaceClass;
  u8 bInterfaceSubClass;
  u8 bInterfaceProtocol;
  u8 bInterfaceNumber;
  unsigned long driver_info;
};

// Ids added to an interface driver at run time through its "new_id" file.
struct usb_dynids {
  spinlock lock;
  list_head list;
};
struct usb_dynid {
  list_head node;
  usb_device_id id;
};

struct usbdrv_wrap {
  device_driver driver;
  int for_devices;
};

struct usb_driver {
  const char* name;
  int (*probe)(usb_interface* intf, const usb_device_id* id);
  void (*disconnect)(usb_interface* intf);
  int (*unlocked_ioctl)(usb_interface* intf, u32 code, void* buf);
  int (*suspend)(usb_interface* intf, u32 message);
  int (*resume)(usb_interface* intf);
  int (*reset_resume)(usb_interface* intf);
  int (*pre_reset)(usb_interface* intf);
  int (*post_reset)(usb_interface* intf);
  const usb_device_id* id_table;
  usb_dynids dynids;
  usbdrv_wrap drvwrap;
  bool no_dynamic_id : 1;
  bool supports_autosuspend : 1;
  bool disable_hub_initiated_lpm : 1;
  bool soft_unbind : 1;
};
inline usb_driver* to_usb_driver(device_driver* d) { return container_of(d, usb_driver, drvwrap.driver); }
// The interface bound to drv with that class minor, or null.
usb_interface* usb_find_interface(usb_driver* drv, int minor);

struct usb_device_driver {
  const char* name;
  int (*probe)(usb_device* udev);
  void (*disconnect)(usb_device* udev);
  usbdrv_wrap drvwrap;
  bool supports_autosuspend : 1;
};
inline usb_device_driver* to_usb_device_driver(device_driver* d) {
  return container_of(d, usb_device_driver, drvwrap.driver);
}

int usb_register_driver(usb_driver* drv, module* owner, const char* mod_name);
inline int usb_register(usb_driver* drv) { return usb_register_driver(drv, nullptr, drv->name); }
void usb_deregister(usb_driver* drv);
// The text of a "new_id" write ("VID PID [CLASS]", hexadecimal) added to
// the dynamic ids, then the driver tried on every unbound interface: the
// count, -EINVAL for fewer than two numbers, -ENOMEM, or the binding error.
long usb_store_new_id(usb_dynids* dynids, device_driver* driver, const char* buf, size_t count);
// The dynamic ids, a line each, within one page; the length shown.
long usb_show_dynids(usb_dynids* dynids, char* buf);
int usb_register_device_driver(usb_device_driver* drv, module* owner);

// A minor of the USB character major for an interface, with a node in the
// "usbmisc" class: name is a format of the minor's offset from
// minor_base (a path keeps only its last part); devnode may give the node
// path. usb_register_dev: 0, -EINVAL without fops, -EADDRINUSE when the
// interface has a minor, -EXFULL when none is free, or the device model's
// error.
struct usb_class_driver {
  const char* name;
  char* (*devnode)(device* dev, u16* mode);
  const file_operations* fops;
  int minor_base;
};
int usb_register_dev(usb_interface* intf, usb_class_driver* class_driver);
void usb_deregister_dev(usb_interface* intf, usb_class_driver* class_driver);
void usb_deregister_device_driver(usb_device_driver* drv);
int usb_driver_claim_interface(usb_driver* drv, usb_interface* iface, void* priv);
void usb_driver_release_interface(usb_driver* drv, usb_interface* iface);
const usb_device_id* usb_match_id(usb_interface* intf, const usb_device_id* id);
int usb_match_one_id(usb_interface* intf, const usb_device_id* id);
int usb_choose_configuration(usb_device* udev);
extern usb_device_driver usb_generic_driver;

// Device resets (the hub driver).
int usb_reset_device(usb_device* udev);
// Around a reset: an interface whose driver cannot live through it is let
// go and marked, and bound afresh (to whichever driver matches) after it.
int usb_forced_unbind_intf(usb_interface* intf);
void usb_rebind_intf(usb_interface* intf);
void usb_queue_reset_device(usb_interface* iface);

}  // namespace zelvo
