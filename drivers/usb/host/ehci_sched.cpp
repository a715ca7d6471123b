// The EHCI periodic schedule for interrupt transfers. An interrupt QH sits
// in every period-th frame's list from its start frame, the lists ordered
// by period with the longest first so that faster QHs are shared by the
// lists of slower ones (a tree). A QH taken out of the lists is let go
// only after the controller has moved past the frames that could still
// hold it.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

#include "ehci.h"

namespace zelvo {

namespace {

void enable_periodic(ehci_hcd* ehci) {
  if (ehci->command & CMD_PSE) return;
  ehci->command |= CMD_PSE;
  ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
}

void disable_periodic(ehci_hcd* ehci) {
  if (!(ehci->command & CMD_PSE)) return;
  ehci->command &= ~CMD_PSE;
  ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
}

// Microseconds already taken in microframe 0 of frame.
u32 frame_load(ehci_hcd* ehci, u32 frame) {
  u32 usecs = 0;
  for (ehci_qh* q = ehci->pshadow[frame]; q; q = q->qh_next) usecs += q->usecs;
  return usecs;
}

bool fits(ehci_hcd* ehci, u32 start, ehci_qh* qh) {
  u32 allowed = ehci->uframe_periodic_max > qh->usecs ? ehci->uframe_periodic_max - qh->usecs : 0;
  for (u32 i = start; i < ehci->periodic_size; i += qh->period)
    if (frame_load(ehci, i) > allowed) return false;
  return true;
}

void periodic_link(ehci_hcd* ehci, ehci_qh* qh) {
  for (u32 i = qh->start; i < ehci->periodic_size; i += qh->period) {
    ehci_qh** prev = &ehci->pshadow[i];
    u32* hw_p = &ehci->periodic[i];
    ehci_qh* here = *prev;
    while (here && here != qh) {
      if (qh->period > here->period) break;
      prev = &here->qh_next;
      hw_p = &here->hw->hw_next;
      here = *prev;
    }
    if (here == qh) continue;  // an earlier frame linked the shared subtree
    qh->qh_next = here;
    qh->hw->hw_next = here ? *hw_p : EHCI_LIST_END;
    __sync_synchronize();
    *prev = qh;
    *hw_p = qh->qh_dma | Q_TYPE_QH;
  }
}

void periodic_unlink(ehci_hcd* ehci, ehci_qh* qh) {
  for (u32 i = qh->start; i < ehci->periodic_size; i += qh->period) {
    ehci_qh** prev = &ehci->pshadow[i];
    u32* hw_p = &ehci->periodic[i];
    while (*prev && *prev != qh) {
      hw_p = &(*prev)->hw->hw_next;
      prev = &(*prev)->qh_next;
    }
    if (!*prev) continue;
    *prev = qh->qh_next;
    *hw_p = qh->hw->hw_next;
  }
}

}  // namespace

namespace {

// "uframe_periodic_max": the microseconds of each microframe the periodic
// schedule may take, 100 (80 %) to 124.
long show_uframe_periodic_max(device* dev, device_attribute*, char* buf) {
  ehci_hcd* ehci = hcd_to_ehci(static_cast<usb_hcd*>(dev_get_drvdata(dev)));
  return snprintf(buf, PAGE_SIZE, "%d\n", static_cast<int>(ehci->uframe_periodic_max));
}

long store_uframe_periodic_max(device* dev, device_attribute*, const char* buf, size_t count) {
  usb_hcd* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  unsigned value = 0;
  if (kstrtouint(buf, 0, &value) < 0) return -EINVAL;
  if (value < 100 || value >= 125) {
    dev_info(hcd->self.controller, "rejecting invalid request for uframe_periodic_max=%u\n", value);
    return -EINVAL;
  }
  u32 flags = spin_lock_irqsave(&ehci->lock);
  if (value < ehci->uframe_periodic_max) {
    // Only start masks in microframe 0 are ever given out, so the load of
    // microframe 0 is the highest of every frame.
    u32 highest = 0;
    for (u32 frame = 0; frame < ehci->periodic_size; ++frame) {
      u32 load = frame_load(ehci, frame);
      if (load > highest) highest = load;
    }
    if (highest > value) {
      spin_unlock_irqrestore(&ehci->lock, flags);
      dev_info(hcd->self.controller,
               "cannot decrease uframe_periodic_max becase periodic bandwidth is already allocated (%u > %u)\n",
               highest, value);
      return -EINVAL;
    }
  }
  dev_info(hcd->self.controller, "setting max periodic bandwidth to %u%% (== %u usec/uframe)\n", 100 * value / 125,
           value);
  if (value != 100) dev_warn(hcd->self.controller, "max periodic bandwidth set is non-standard\n");
  ehci->uframe_periodic_max = value;
  spin_unlock_irqrestore(&ehci->lock, flags);
  return static_cast<long>(count);
}

}  // namespace

device_attribute ehci_dev_attr_uframe_periodic_max = {{"uframe_periodic_max", 0644}, show_uframe_periodic_max,
                                                      store_uframe_periodic_max};

u32 ehci_hs_usecs(u32 bytes) {
  u32 ns = (38 * 8 * 2083 + 2083 * (3 + (7 * 8 * bytes) / 6)) / 1000 + 5;
  return (ns + 999) / 1000;
}

int qh_schedule(ehci_hcd* ehci, ehci_qh* qh) {
  qh_refresh(ehci, qh);
  qh->hw->hw_next = EHCI_LIST_END;
  u32 period = qh->period ? qh->period : 1;
  bool found = false;
  for (u32 tries = 0; tries < period && !found; ++tries) {
    u32 frame = ++ehci->start_rotor % period;
    if (fits(ehci, frame, qh)) {
      qh->start = static_cast<u16>(frame);
      found = true;
    }
  }
  if (!found) return -ENOSPC;
  periodic_link(ehci, qh);
  qh->qh_state = QH_STATE_LINKED;
  list_add_tail(&qh->intr_node, &ehci->intr_qh_list);
  usb_bus* bus = &ehci_to_hcd(ehci)->self;
  bus->bandwidth_allocated += static_cast<s32>((qh->usecs + qh->c_usecs) / period);
  bus->bandwidth_int_reqs++;
  if (ehci->intr_count++ == 0) enable_periodic(ehci);
  return 0;
}

void start_unlink_intr(ehci_hcd* ehci, ehci_qh* qh) {
  if (qh->qh_state != QH_STATE_LINKED) return;
  periodic_unlink(ehci, qh);
  usb_bus* bus = &ehci_to_hcd(ehci)->self;
  u32 period = qh->period ? qh->period : 1;
  bus->bandwidth_allocated -= static_cast<s32>((qh->usecs + qh->c_usecs) / period);
  bus->bandwidth_int_reqs--;
  qh->qh_state = QH_STATE_UNLINK;
  qh->qh_next = nullptr;
  list_del_init(&qh->intr_node);
  if (--ehci->intr_count == 0) disable_periodic(ehci);
  __sync_synchronize();
  qh->unlink_stamp = jiffies;
  list_add_tail(&qh->unlink_node, &ehci->intr_unlink);
  // The watchdog finishes it once the controller cannot be using it.
  mod_timer(&ehci->watchdog, jiffies + msecs_to_jiffies(2) + 1);
}

void end_unlink_intr(ehci_hcd* ehci) {
  bool running = ehci->rh_state == 2;
  while (!list_empty(&ehci->intr_unlink)) {
    ehci_qh* qh = list_entry(ehci->intr_unlink.next, ehci_qh, unlink_node);
    // Two frames after it left the lists the controller has let go.
    if (running && !time_after(jiffies, qh->unlink_stamp + msecs_to_jiffies(2))) {
      mod_timer(&ehci->watchdog, jiffies + msecs_to_jiffies(2) + 1);
      break;
    }
    list_del_init(&qh->unlink_node);
    qh->qh_state = QH_STATE_IDLE;
    qh->hw->hw_next = EHCI_LIST_END;
    while (qh_completions(ehci, qh)) {
    }
    qh_giveback_unlinked(ehci, qh);
    if (!list_empty(&qh->urbs) && ehci->rh_state == 2 && qh->qh_state == QH_STATE_IDLE) {
      int err = qh_schedule(ehci, qh);
      if (err) dev_err(ehci_to_hcd(ehci)->self.controller, "can't reschedule qh %p, err %d\n", static_cast<void*>(qh), err);
    }
  }
}

void scan_intr(ehci_hcd* ehci) {
again:
  for (list_head* pos = ehci->intr_qh_list.next; pos != &ehci->intr_qh_list; pos = pos->next) {
    ehci_qh* qh = list_entry(pos, ehci_qh, intr_node);
    if (qh_completions(ehci, qh)) goto again;
    if (list_empty(&qh->urbs)) {
      start_unlink_intr(ehci, qh);
      goto again;
    }
    if (!list_entry(qh->urbs.next, ehci_urb_priv, node)->started) qh_refresh(ehci, qh);
  }
  end_unlink_intr(ehci);
}

}  // namespace zelvo
