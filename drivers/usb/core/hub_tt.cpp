// Transaction-translator buffer clearing. When a controller abandons or
// loses a full- or low-speed control or bulk transfer that a high-speed
// hub's translator was carrying, the translator's buffer for that endpoint
// may still hold the transfer; the hub must be told to drop it before the
// endpoint is used again. Controllers ask from interrupt context, so the
// request is queued on the translator and sent by a work item, which then
// lets the controller resume the endpoint.
#include <zelvo/kernel.h>
#include <zelvo/slab.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

constexpr u8 HUB_CLEAR_TT_BUFFER = 8;

// One buffer clear owed to a hub.
struct usb_tt_clear {
  list_head clear_list;
  u32 tt;       // translator number: the port for a hub with one per port, else 1
  u16 devinfo;  // endpoint, device address, endpoint type and direction
  usb_hcd* hcd;
  usb_host_endpoint* ep;
};

// The hub's name for the endpoint of pipe: number in bits 0-3, device
// address in bits 4-10, type in bits 11-12 (0 control, 2 bulk), bit 15 IN.
u16 tt_devinfo(usb_device* udev, u32 pipe) {
  u32 devinfo = usb_pipeendpoint(pipe) | static_cast<u32>(udev->devnum) << 4;
  if (!usb_pipecontrol(pipe)) devinfo |= 2u << 11;
  if (usb_pipein(pipe)) devinfo |= 1u << 15;
  return static_cast<u16>(devinfo);
}

void hub_tt_work(work_struct* work) {
  usb_tt* tt = container_of(work, usb_tt, clear_work);
  u32 flags = spin_lock_irqsave(&tt->lock);
  while (!list_empty(&tt->clear_list)) {
    usb_tt_clear* clear = list_entry(tt->clear_list.next, usb_tt_clear, clear_list);
    list_del(&clear->clear_list);
    spin_unlock_irqrestore(&tt->lock, flags);
    usb_device* hdev = tt->hub;
    int status = usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), HUB_CLEAR_TT_BUFFER, USB_RT_PORT, clear->devinfo,
                                 static_cast<u16>(clear->tt), nullptr, 0, 1000);
    if (status) dev_err(&hdev->dev, "clear tt %d (%04x) error %d\n", clear->tt, clear->devinfo, status);
    // The controller resumes the endpoint whatever the hub answered: a
    // hub that cannot be reached has no buffer left to hold anything.
    const hc_driver* drv = clear->hcd->driver;
    if (drv->clear_tt_buffer_complete) drv->clear_tt_buffer_complete(clear->hcd, clear->ep);
    kfree(clear);
    flags = spin_lock_irqsave(&tt->lock);
  }
  spin_unlock_irqrestore(&tt->lock, flags);
}

}  // namespace

void usb_hub_tt_init(usb_tt* tt) {
  spin_lock_init(&tt->lock);
  INIT_LIST_HEAD(&tt->clear_list);
  INIT_WORK(&tt->clear_work, hub_tt_work);
}

void usb_hub_tt_flush(usb_tt* tt) {
  if (tt->hub) flush_work(&tt->clear_work);
}

int usb_hub_clear_tt_buffer(urb* u) {
  usb_device* udev = u->dev;
  usb_tt* tt = udev->tt;
  auto* clear = static_cast<usb_tt_clear*>(kmalloc(sizeof(usb_tt_clear), GFP_ATOMIC));
  if (!clear) {
    dev_err(&udev->dev, "can't save CLEAR_TT_BUFFER state\n");
    return -ENOMEM;
  }
  clear->tt = tt->multi ? static_cast<u32>(udev->ttport) : 1;
  clear->devinfo = tt_devinfo(udev, u->pipe);
  clear->hcd = bus_to_hcd(udev->bus);
  clear->ep = u->ep;
  u32 flags = spin_lock_irqsave(&tt->lock);
  list_add_tail(&clear->clear_list, &tt->clear_list);
  schedule_work(&tt->clear_work);
  spin_unlock_irqrestore(&tt->lock, flags);
  return 0;
}

}  // namespace zelvo
