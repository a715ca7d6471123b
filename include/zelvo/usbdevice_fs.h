// The usbfs device files' requests and records as programs see them:
// request numbers of this system's ioctl encoding, URB flags and types,
// capability bits, and the fixed-width records with their layouts.
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

namespace zelvo {

constexpr u32 USBDEVFS_CONTROL = 0xc0105500, USBDEVFS_BULK = 0xc0105502, USBDEVFS_RESETEP = 0x40045503,
              USBDEVFS_SETINTERFACE = 0x40085504, USBDEVFS_SETCONFIGURATION = 0x40045505,
              USBDEVFS_GETDRIVER = 0x81045508, USBDEVFS_SUBMITURB = 0x402c550a,
              USBDEVFS_DISCARDURB = 0x2000550b, USBDEVFS_REAPURB = 0x8004550c,
              USBDEVFS_REAPURBNDELAY = 0x8004550d, USBDEVFS_DISCSIGNAL = 0x4008550e,
              USBDEVFS_CLAIMINTERFACE = 0x4004550f, USBDEVFS_RELEASEINTERFACE = 0x40045510,
              USBDEVFS_CONNECTINFO = 0x80085511, USBDEVFS_IOCTL = 0xc00c5512, USBDEVFS_RESET = 0x20005514,
              USBDEVFS_CLEAR_HALT = 0x40045515, USBDEVFS_DISCONNECT = 0x20005516,
              USBDEVFS_CONNECT = 0x20005517, USBDEVFS_CLAIM_PORT = 0x40045518,
              USBDEVFS_RELEASE_PORT = 0x40045519, USBDEVFS_GET_CAPABILITIES = 0x4004551a,
              USBDEVFS_DISCONNECT_CLAIM = 0x4108551b;

constexpr u32 USBDEVFS_URB_SHORT_NOT_OK = 0x01, USBDEVFS_URB_ISO_ASAP = 0x02,
              USBDEVFS_URB_BULK_CONTINUATION = 0x04, USBDEVFS_URB_NO_FSBR = 0x20,
              USBDEVFS_URB_ZERO_PACKET = 0x40, USBDEVFS_URB_NO_INTERRUPT = 0x80;
constexpr u32 USBDEVFS_URB_PASSED = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_ISO_ASAP | USBDEVFS_URB_NO_FSBR |
                                    USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;
constexpr u8 USBDEVFS_URB_TYPE_ISO = 0, USBDEVFS_URB_TYPE_INTERRUPT = 1, USBDEVFS_URB_TYPE_CONTROL = 2,
             USBDEVFS_URB_TYPE_BULK = 3;
constexpr u32 USBDEVFS_CAP_ZERO_PACKET = 0x01, USBDEVFS_CAP_BULK_CONTINUATION = 0x02,
              USBDEVFS_CAP_NO_PACKET_SIZE_LIM = 0x04, USBDEVFS_CAP_BULK_SCATTER_GATHER = 0x08;
constexpr u32 USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER = 0x01, USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER = 0x02;

struct usbdevfs_ctrltransfer {
  u8 bRequestType, bRequest;
  u16 wValue, wIndex, wLength;
  u32 timeout, data;
} __attribute__((packed));
static_assert(sizeof(usbdevfs_ctrltransfer) == 16);

struct usbdevfs_bulktransfer {
  u32 ep, len, timeout, data;
};
static_assert(sizeof(usbdevfs_bulktransfer) == 16);

struct usbdevfs_setinterface {
  u32 interface, altsetting;
};
struct usbdevfs_disconnectsignal {
  u32 signr, context;
};
struct usbdevfs_getdriver {
  u32 interface;
  char driver[256];
};
static_assert(sizeof(usbdevfs_getdriver) == 260);
struct usbdevfs_connectinfo {
  u32 devnum;
  u8 slow, pad[3];
};
static_assert(sizeof(usbdevfs_connectinfo) == 8);
struct usbdevfs_ioctl {
  s32 ifno, ioctl_code;
  u32 data;
};
static_assert(sizeof(usbdevfs_ioctl) == 12);
struct usbdevfs_disconnect_claim {
  u32 interface, flags;
  char driver[256];
};
static_assert(sizeof(usbdevfs_disconnect_claim) == 264);

struct usbdevfs_urb {
  u8 type, endpoint;
  u16 pad;
  s32 status;
  u32 flags, buffer;
  s32 buffer_length, actual_length, start_frame, number_of_packets, error_count;
  u32 signr, usercontext;
};
static_assert(sizeof(usbdevfs_urb) == 44);
static_assert(offsetof(usbdevfs_urb, status) == 4 && offsetof(usbdevfs_urb, actual_length) == 20 &&
              offsetof(usbdevfs_urb, error_count) == 32 && offsetof(usbdevfs_urb, usercontext) == 40);

struct usbdevfs_iso_packet_desc {
  u32 length, actual_length, status;
};
static_assert(sizeof(usbdevfs_iso_packet_desc) == 12);

}  // namespace zelvo
