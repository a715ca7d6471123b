// usbfs snooping: while the "usbcore.usbfs_snoop" parameter is set, every
// request a program makes through a USB device file, and every transfer it
// starts and sees end, is logged on the device with its data.
#include <zelvo/hexdump.h>
#include <zelvo/moduleparam.h>
#include <zelvo/scatterlist.h>
#include <stdarg.h>

#include "usb_priv.h"

namespace zelvo {

bool usbfs_snoop = false;
module_param_named_full("usbcore.usbfs_snoop", usbcore_usbfs_snoop, usbfs_snoop, bool, 0644);

void snoop(const device* dev, const char* fmt, ...) {
  if (!usbfs_snoop) return;
  va_list args;
  va_start(args, fmt);
  dev_vprintk_emit(6, dev, fmt, args);  // info level
  va_end(args);
}

void snoop_urb(const usb_device* udev, u32 userurb, u32 pipe, u32 length, int timeout_or_status,
               snoop_when when, const void* data, u32 datalen) {
  if (!usbfs_snoop) return;
  static const char* const types[] = {"isoc", "int", "ctrl", "bulk"};
  const char* type = types[usb_pipetype(pipe)];
  const char* dir = usb_pipein(pipe) ? "in" : "out";
  int ep = static_cast<int>(usb_pipeendpoint(pipe));
  const device* dev = &udev->dev;
  // The user URB's address is shown as a board pointer: 8 hex digits.
  if (userurb) {
    if (when == SUBMIT)
      dev_info(dev, "userurb %08x, ep%d %s-%s, length %u\n", userurb, ep, type, dir, length);
    else
      dev_info(dev, "userurb %08x, ep%d %s-%s, actual_length %u status %d\n", userurb, ep, type, dir, length,
               timeout_or_status);
  } else if (when == SUBMIT) {
    dev_info(dev, "ep%d %s-%s, length %u, timeout %d\n", ep, type, dir, length, timeout_or_status);
  } else {
    dev_info(dev, "ep%d %s-%s, actual_length %u, status %d\n", ep, type, dir, length, timeout_or_status);
  }
  if (data && datalen) print_hex_dump(KERN_DEBUG, "data: ", DUMP_PREFIX_NONE, 32, 1, data, datalen, true);
}

void snoop_sg_data(const scatterlist* sg, s32 nents, u32 len) {
  if (!usbfs_snoop) return;
  for (s32 i = 0; i < nents && len; ++i) {
    u32 size = sg[i].length < len ? sg[i].length : len;
    print_hex_dump(KERN_DEBUG, "data: ", DUMP_PREFIX_NONE, 32, 1, sg_virt(&sg[i]), size, true);
    len -= size;
  }
}

}  // namespace zelvo
