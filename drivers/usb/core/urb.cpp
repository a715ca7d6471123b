// URBs: allocation, reference counting, the checks of a submission, unlinking
// and anchors that let a driver wait for or cancel a group of URBs.
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_priv.h"

namespace zelvo {

static void urb_destroy(kref* k) {
  urb* u = container_of(k, urb, kref_);
  if (u->transfer_flags & URB_FREE_BUFFER) kfree(u->transfer_buffer);
  kfree(u);
}

void usb_init_urb(urb* u) {
  if (!u) return;
  memset(u, 0, sizeof *u);
  kref_init(&u->kref_);
  INIT_LIST_HEAD(&u->urb_list);
  INIT_LIST_HEAD(&u->anchor_list);
}

urb* usb_alloc_urb(int iso_packets, gfp_t mem_flags) {
  if (iso_packets < 0) return nullptr;
  u32 size = sizeof(urb) + static_cast<u32>(iso_packets) * sizeof(usb_iso_packet_descriptor);
  auto* u = static_cast<urb*>(kmalloc(size, mem_flags));
  if (!u) return nullptr;
  memset(u, 0, size);
  usb_init_urb(u);
  return u;
}

void usb_free_urb(urb* u) {
  if (u) kref_put(&u->kref_, urb_destroy);
}

urb* usb_get_urb(urb* u) {
  if (u) kref_get(&u->kref_);
  return u;
}

int usb_urb_dir_in(const urb* u) {
  if (u->num_sgs || usb_pipecontrol(u->pipe)) return (u->transfer_flags & URB_DIR_MASK) == URB_DIR_IN;
  return usb_pipein(u->pipe) != 0;
}

void usb_fill_int_urb(urb* u, usb_device* dev, u32 pipe, void* buf, u32 len, usb_complete_t complete,
                      void* context, int interval) {
  usb_fill_bulk_urb(u, dev, pipe, buf, len, complete, context);
  if (dev->speed == USB_SPEED_HIGH) {
    if (interval < 1) interval = 1;
    if (interval > 16) interval = 16;
    interval = 1 << (interval - 1);
  }
  u->interval = interval;
  u->start_frame = -1;
}

int usb_submit_urb(urb* u, gfp_t mem_flags) {
  if (!u || !u->complete) return -EINVAL;
  if (u->hcpriv) return -EBUSY;
  usb_device* dev = u->dev;
  if (!dev || dev->state < USB_STATE_UNAUTHENTICATED) return -ENODEV;
  usb_host_endpoint* ep = usb_pipe_endpoint(dev, u->pipe);
  if (!ep) return -ENOENT;
  u->ep = ep;
  u->status = -EINPROGRESS;
  u->actual_length = 0;
  int xfertype = usb_endpoint_type(&ep->desc);
  if (xfertype == USB_ENDPOINT_XFER_CONTROL) {
    if (!u->setup_packet) return -EFAULT;
    auto* setup = reinterpret_cast<usb_ctrlrequest*>(u->setup_packet);
    bool is_out = !(setup->bRequestType & USB_DIR_IN) || !setup->wLength;
    u->transfer_flags = (u->transfer_flags & ~URB_DIR_MASK) | (is_out ? URB_DIR_OUT : URB_DIR_IN);
  } else {
    u->transfer_flags = (u->transfer_flags & ~URB_DIR_MASK) | (usb_endpoint_dir_in(&ep->desc) ? URB_DIR_IN : URB_DIR_OUT);
  }
  // The endpoint's type must agree with the pipe's.
  static const int pipetypes[4] = {PIPE_CONTROL, PIPE_ISOCHRONOUS, PIPE_BULK, PIPE_INTERRUPT};
  if (static_cast<u32>(pipetypes[xfertype]) != usb_pipetype(u->pipe)) return -EINVAL;
  int max = usb_endpoint_maxp(&ep->desc) & 0x7ff;
  if (max <= 0) return -EMSGSIZE;
  if (static_cast<s32>(u->transfer_buffer_length) < 0) return -EMSGSIZE;
  if (xfertype == USB_ENDPOINT_XFER_ISOC) {
    // A packet gets at most what the endpoint moves in one interval.
    u32 limit = static_cast<u32>(max);
    if (dev->speed == USB_SPEED_HIGH) limit *= 1 + ((usb_endpoint_maxp(&ep->desc) >> 11) & 3);
    if (u->number_of_packets <= 0) return -EINVAL;
    for (int n = 0; n < u->number_of_packets; ++n) {
      if (static_cast<s32>(u->iso_frame_desc[n].length) < 0 || u->iso_frame_desc[n].length > limit) return -EMSGSIZE;
      u->iso_frame_desc[n].status = -EXDEV;
      u->iso_frame_desc[n].actual_length = 0;
    }
  }
  if (xfertype == USB_ENDPOINT_XFER_ISOC || xfertype == USB_ENDPOINT_XFER_INT) {
    if (u->interval <= 0) return -EINVAL;
  }
  return usb_hcd_submit_urb(u, mem_flags);
}

int usb_unlink_urb(urb* u) {
  if (!u) return -EINVAL;
  if (!u->dev) return -ENODEV;
  if (!u->ep) return -EIDRM;
  return usb_hcd_unlink_urb(u, -ECONNRESET);
}

void usb_unpoison_urb(urb* u) {
  if (u) atomic_dec_return(&u->reject);
}

void usb_block_urb(urb* u) {
  if (u) atomic_inc(&u->reject);
}

// ---- Anchors ---------------------------------------------------------------------

void init_usb_anchor(usb_anchor* anchor) {
  memset(anchor, 0, sizeof *anchor);
  INIT_LIST_HEAD(&anchor->urb_list);
  init_waitqueue_head(&anchor->wait);
  spin_lock_init(&anchor->lock);
}

void usb_anchor_urb(urb* u, usb_anchor* anchor) {
  u32 flags = spin_lock_irqsave(&anchor->lock);
  usb_get_urb(u);
  list_add_tail(&u->anchor_list, &anchor->urb_list);
  u->anchor = anchor;
  if (anchor->poisoned) atomic_inc(&u->reject);
  spin_unlock_irqrestore(&anchor->lock, flags);
}

static void __usb_unanchor_urb(urb* u, usb_anchor* anchor) {
  u->anchor = nullptr;
  list_del(&u->anchor_list);
  usb_free_urb(u);
  if (list_empty(&anchor->urb_list)) wake_up(&anchor->wait);
}

void usb_unanchor_urb(urb* u) {
  if (!u) return;
  usb_anchor* anchor = u->anchor;
  if (!anchor) return;
  u32 flags = spin_lock_irqsave(&anchor->lock);
  if (u->anchor == anchor) __usb_unanchor_urb(u, anchor);
  spin_unlock_irqrestore(&anchor->lock, flags);
}

// Takes the newest URB of the anchor with a reference, or null.
static urb* newest(usb_anchor* anchor) {
  u32 flags = spin_lock_irqsave(&anchor->lock);
  urb* u = list_empty(&anchor->urb_list) ? nullptr : usb_get_urb(list_entry(anchor->urb_list.prev, urb, anchor_list));
  spin_unlock_irqrestore(&anchor->lock, flags);
  return u;
}

void usb_kill_anchored_urbs(usb_anchor* anchor) {
  while (urb* u = newest(anchor)) {
    usb_kill_urb(u);
    // A URB that was never submitted stays anchored: take it off.
    if (u->anchor == anchor) usb_unanchor_urb(u);
    usb_free_urb(u);
  }
}

void usb_poison_anchored_urbs(usb_anchor* anchor) {
  anchor->poisoned = true;
  while (urb* u = newest(anchor)) {
    usb_poison_urb(u);
    if (u->anchor == anchor) usb_unanchor_urb(u);
    usb_free_urb(u);
  }
}

void usb_unpoison_anchored_urbs(usb_anchor* anchor) {
  u32 flags = spin_lock_irqsave(&anchor->lock);
  list_head* pos;
  for (pos = anchor->urb_list.next; pos != &anchor->urb_list; pos = pos->next) usb_unpoison_urb(list_entry(pos, urb, anchor_list));
  anchor->poisoned = false;
  spin_unlock_irqrestore(&anchor->lock, flags);
}

void usb_unlink_anchored_urbs(usb_anchor* anchor) {
  u32 flags = spin_lock_irqsave(&anchor->lock);
  urb* batch[16];
  int n = 0;
  list_head* pos;
  for (pos = anchor->urb_list.next; pos != &anchor->urb_list; pos = pos->next) {
    if (n == 16) break;
    batch[n++] = usb_get_urb(list_entry(pos, urb, anchor_list));
  }
  spin_unlock_irqrestore(&anchor->lock, flags);
  for (int i = 0; i < n; ++i) {
    usb_unlink_urb(batch[i]);
    usb_free_urb(batch[i]);
  }
}

bool usb_anchor_empty(usb_anchor* anchor) { return list_empty(&anchor->urb_list); }

int usb_wait_anchor_empty_timeout(usb_anchor* anchor, u32 timeout_ms) {
  u32 deadline = jiffies + msecs_to_jiffies(timeout_ms);
  while (!usb_anchor_empty(anchor)) {
    if (time_after(jiffies, deadline)) return 0;
    msleep(1);
  }
  return 1;
}

urb* usb_get_from_anchor(usb_anchor* anchor) {
  u32 flags = spin_lock_irqsave(&anchor->lock);
  urb* u = nullptr;
  if (!list_empty(&anchor->urb_list)) {
    u = list_entry(anchor->urb_list.next, urb, anchor_list);
    usb_get_urb(u);
    __usb_unanchor_urb(u, anchor);
  }
  spin_unlock_irqrestore(&anchor->lock, flags);
  return u;
}

void usb_scuttle_anchored_urbs(usb_anchor* anchor) {
  u32 flags = spin_lock_irqsave(&anchor->lock);
  while (!list_empty(&anchor->urb_list)) __usb_unanchor_urb(list_entry(anchor->urb_list.prev, urb, anchor_list), anchor);
  spin_unlock_irqrestore(&anchor->lock, flags);
}

}  // namespace zelvo
