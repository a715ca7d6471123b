// Scatter-gather requests: one bulk or interrupt transfer over a scatter
// list, as a single URB when the controller takes lists, else as one URB
// per entry of which only the last raises a completion interrupt.
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/usb_hcd.h>
#include <zelvo/utility.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

// Detaches the URBs under the lock, so that a cancel racing the end of the
// request sees none left, and frees them.
void sg_clean(usb_sg_request* io) {
  u32 flags = spin_lock_irqsave(&io->lock);
  urb** urbs = io->urbs;
  int entries = io->entries;
  io->urbs = nullptr;
  io->dev = nullptr;
  spin_unlock_irqrestore(&io->lock, flags);
  if (!urbs) return;
  for (int i = 0; i < entries; ++i) usb_free_urb(urbs[i]);
  kfree(urbs);
}

// Unlink results that only mean the URB is finishing or never ran.
bool unlink_expected(int retval) {
  return retval == -EINPROGRESS || retval == -ENODEV || retval == -EBUSY || retval == -EIDRM;
}

// The submitted URBs (they got the device at submission) after index
// first; the request cannot end meanwhile, first has not completed yet.
void unlink_after(usb_sg_request* io, int first) {
  for (int i = first + 1; i < io->entries; ++i) {
    if (!io->urbs[i]->dev) continue;
    int retval = usb_unlink_urb(io->urbs[i]);
    if (!unlink_expected(retval)) dev_warn(&io->dev->dev, "%s, unlink --> %d\n", "sg_complete", retval);
  }
}

void sg_complete(urb* u) {
  auto* io = static_cast<usb_sg_request*>(u->context);
  int status = u->status;
  u32 flags = spin_lock_irqsave(&io->lock);
  if (io->status && (io->status != -ECONNRESET || status != -ECONNRESET) && u->actual_length)
    dev_err(io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n", io->dev->devpath,
            usb_pipeendpoint(u->pipe), usb_pipein(u->pipe) ? "in" : "out", status, io->status);
  if (!io->status && status && status != -ECONNRESET) {
    io->status = status;
    // The URBs queued behind this one would run on after the failure.
    spin_unlock_irqrestore(&io->lock, flags);
    int index = 0;
    while (index < io->entries && io->urbs[index] != u) ++index;
    unlink_after(io, index);
    flags = spin_lock_irqsave(&io->lock);
  }
  io->bytes += u->actual_length;
  if (--io->count == 0) complete(&io->complete);
  spin_unlock_irqrestore(&io->lock, flags);
}

u32 list_length(scatterlist* sg, int nents) {
  u32 length = 0;
  for (int i = 0; i < nents && sg; ++i, sg = sg_next(sg)) length += sg->length;
  return length;
}

}  // namespace

int usb_sg_init(usb_sg_request* io, usb_device* dev, u32 pipe, u32 period, scatterlist* sg, int nents, u32 length,
                gfp_t mem_flags) {
  if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0) return -EINVAL;
  spin_lock_init(&io->lock);
  io->dev = dev;
  io->pipe = pipe;
  bool whole_list = dev->bus->sg_tablesize > 0;
  io->entries = whole_list ? 1 : nents;
  io->urbs = static_cast<urb**>(kzalloc(static_cast<size_t>(io->entries) * sizeof(urb*), mem_flags));
  if (!io->urbs) {
    io->entries = 0;
    sg_clean(io);
    return -ENOMEM;
  }
  u32 urb_flags = URB_NO_INTERRUPT | (usb_pipein(pipe) ? URB_SHORT_NOT_OK : 0);
  scatterlist* s = sg;
  for (int i = 0; i < io->entries; ++i, s = sg_next(s)) {
    urb* u = usb_alloc_urb(0, mem_flags);
    if (!u) {
      io->entries = i;
      sg_clean(io);
      return -ENOMEM;
    }
    io->urbs[i] = u;
    u->dev = nullptr;
    u->pipe = pipe;
    u->interval = static_cast<s32>(period);
    u->transfer_flags = urb_flags;
    u->complete = sg_complete;
    u->context = io;
    u->sg = s;
    if (whole_list) {
      u->transfer_buffer = nullptr;
      u->num_sgs = nents;
      u->transfer_buffer_length = length ? length : list_length(sg, nents);
      continue;
    }
    u->transfer_buffer = sg_virt(s);
    u32 len = s->length;
    if (length) {
      len = min(len, length);
      length -= len;
      if (length == 0) io->entries = i + 1;  // the request ends with this URB
    }
    u->transfer_buffer_length = len;
  }
  io->urbs[io->entries - 1]->transfer_flags &= ~URB_NO_INTERRUPT;
  io->count = io->entries;
  io->status = 0;
  io->bytes = 0;
  init_completion(&io->complete);
  return 0;
}

void usb_sg_wait(usb_sg_request* io) {
  int entries = io->entries;
  u32 flags = spin_lock_irqsave(&io->lock);
  int i = 0;
  while (i < entries && !io->status) {
    io->urbs[i]->dev = io->dev;
    spin_unlock_irqrestore(&io->lock, flags);
    int retval = usb_submit_urb(io->urbs[i], GFP_ATOMIC);
    switch (retval) {
      case -ENXIO:
      case -EAGAIN:
      case -ENOMEM:
        // Short of resources for the moment: give others the CPU and try
        // the same URB again.
        yield();
        break;
      case 0:
        ++i;
        cond_resched();
        break;
      default:
        io->urbs[i]->dev = nullptr;  // never submitted: nothing to unlink
        io->urbs[i]->status = retval;
        usb_sg_cancel(io);
        flags = spin_lock_irqsave(&io->lock);
        if (!io->status || io->status == -ECONNRESET) io->status = retval;
        spin_unlock_irqrestore(&io->lock, flags);
        break;
    }
    flags = spin_lock_irqsave(&io->lock);
  }
  io->count -= entries - i;
  if (io->count == 0) complete(&io->complete);
  spin_unlock_irqrestore(&io->lock, flags);
  wait_for_completion(&io->complete);
  sg_clean(io);
}

void usb_sg_cancel(usb_sg_request* io) {
  u32 flags = spin_lock_irqsave(&io->lock);
  if (io->status || !io->urbs) {  // failed already, or over
    spin_unlock_irqrestore(&io->lock, flags);
    return;
  }
  io->status = -ECONNRESET;
  spin_unlock_irqrestore(&io->lock, flags);
  // Unlinking may complete an URB at once, and its completion takes the
  // lock: each URB is unlinked outside it, held by a reference of its own
  // in case the request ends and frees its URBs meanwhile.
  for (int i = 0;; ++i) {
    flags = spin_lock_irqsave(&io->lock);
    if (!io->urbs || i >= io->entries) {
      spin_unlock_irqrestore(&io->lock, flags);
      return;
    }
    urb* u = io->urbs[i]->dev ? usb_get_urb(io->urbs[i]) : nullptr;
    usb_device* dev = io->dev;
    spin_unlock_irqrestore(&io->lock, flags);
    if (!u) continue;
    int retval = usb_unlink_urb(u);
    if (!unlink_expected(retval)) dev_warn(&dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", retval);
    usb_free_urb(u);
  }
}

}  // namespace zelvo
