// The EHCI periodic schedule for interrupt transfers. An interrupt QH sits
// in every period-th frame's list from its start frame, the lists ordered
// by period with the longest first so that faster QHs are shared by the
// lists of slower ones (a tree). A QH taken out of the lists is let go
// only after the controller has moved past the frames that could still
// hold it.
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

#include "ehci.h"

namespace zelvo {

namespace {

// Where the element at here (of the given link type) keeps its successor.
struct link_slot {
  ehci_shadow* shadow;
  u32* hw;
};

link_slot next_of(ehci_shadow here, u32 type) {
  switch (type) {
    case Q_TYPE_ITD: return {&here.itd->itd_next, &here.itd->hw.hw_next};
    case Q_TYPE_SITD: return {&here.sitd->sitd_next, &here.sitd->hw.hw_next};
    default: return {reinterpret_cast<ehci_shadow*>(&here.qh->qh_next), &here.qh->hw->hw_next};
  }
}

static_assert(sizeof(ehci_shadow) == sizeof(ehci_qh*), "a QH's successor pointer is a shadow link");

// Links an interrupt QH into every period-th frame from its start: after
// the isochronous elements at the head of each list, among the QHs
// ordered by period, longest first, so that a QH already linked by an
// earlier frame (a shared subtree) is not linked twice.
void periodic_link(ehci_hcd* ehci, ehci_qh* qh) {
  for (u32 i = qh->start; i < ehci->periodic_size; i += qh_frame_step(qh)) {
    link_slot prev{&ehci->pshadow[i], &ehci->periodic[i]};
    ehci_shadow here = *prev.shadow;
    while (here.ptr && here.ptr != qh) {
      u32 type = Q_NEXT_TYPE(*prev.hw);
      if (type == Q_TYPE_QH && qh_frame_step(qh) > qh_frame_step(here.qh)) break;
      prev = next_of(here, type);
      here = *prev.shadow;
    }
    if (here.ptr == qh) continue;
    qh->qh_next = here.qh;
    qh->hw->hw_next = here.ptr ? *prev.hw : EHCI_LIST_END;
    __sync_synchronize();
    prev.shadow->qh = qh;
    *prev.hw = qh->qh_dma | Q_TYPE_QH;
  }
}

}  // namespace

void periodic_unlink(ehci_hcd* ehci, u32 frame, void* ptr) {
  link_slot prev{&ehci->pshadow[frame], &ehci->periodic[frame]};
  ehci_shadow here = *prev.shadow;
  while (here.ptr && here.ptr != ptr) {
    prev = next_of(here, Q_NEXT_TYPE(*prev.hw));
    here = *prev.shadow;
  }
  if (!here.ptr) return;
  link_slot next = next_of(here, Q_NEXT_TYPE(*prev.hw));
  *prev.shadow = *next.shadow;
  *prev.hw = *next.hw;
}

void periodic_link_iso(ehci_hcd* ehci, u32 frame, ehci_shadow elem, u32 type, bool at_head) {
  link_slot prev{&ehci->pshadow[frame], &ehci->periodic[frame]};
  ehci_shadow here = *prev.shadow;
  while (!at_head && here.ptr && Q_NEXT_TYPE(*prev.hw) != Q_TYPE_QH) {
    prev = next_of(here, Q_NEXT_TYPE(*prev.hw));
    here = *prev.shadow;
  }
  link_slot own = next_of(elem, type);
  *own.shadow = here;
  *own.hw = here.ptr ? *prev.hw : EHCI_LIST_END;
  *prev.shadow = elem;
  u32 dma = type == Q_TYPE_ITD ? elem.itd->itd_dma : elem.sitd->sitd_dma;
  __sync_synchronize();
  *prev.hw = dma | type;
}

u32 periodic_usecs(ehci_hcd* ehci, u32 frame, u32 uframe) {
  u32 usecs = 0;
  ehci_shadow here = ehci->pshadow[frame];
  u32 type = Q_NEXT_TYPE(ehci->periodic[frame]);
  u32 bit = 1u << uframe;
  while (here.ptr) {
    switch (type) {
      case Q_TYPE_QH: {
        u32 info2 = here.qh->hw->hw_info2;
        if (info2 & bit) usecs += here.qh->usecs;
        if ((info2 >> 8) & bit) usecs += here.qh->c_usecs;
        break;
      }
      case Q_TYPE_ITD:
        if (here.itd->hw.hw_transaction[uframe]) usecs += here.itd->stream->usecs;
        break;
      case Q_TYPE_SITD: {
        u32 masks = here.sitd->hw.hw_uframe;
        ehci_iso_stream* stream = here.sitd->stream;
        // An OUT start split carries at most 188 bytes: 4 microseconds.
        if (masks & bit) usecs += stream->bEndpointAddress & USB_DIR_IN ? stream->usecs : 4;
        if ((masks >> 8) & bit) usecs += stream->c_usecs;
        break;
      }
      default: break;
    }
    link_slot next = next_of(here, type);
    type = Q_NEXT_TYPE(*next.hw);
    here = *next.shadow;
  }
  return usecs;
}

bool check_period(ehci_hcd* ehci, u32 frame, u32 uframe, u32 period, u32 usecs) {
  if (uframe >= 8) return false;
  if (usecs > ehci->uframe_periodic_max) return false;
  u32 allowed = ehci->uframe_periodic_max - usecs;
  if (period == 0) {
    for (u32 f = 0; f < ehci->periodic_size; ++f)
      for (u32 uf = 0; uf < 7; ++uf)
        if (periodic_usecs(ehci, f, uf) > allowed) return false;
    return true;
  }
  for (u32 f = frame; f < ehci->periodic_size; f += period)
    if (periodic_usecs(ehci, f, uframe) > allowed) return false;
  return true;
}

// The first user turns the schedule on, or keeps it from being turned
// off; after the last one it goes off once it has stayed unused a while.
void ehci_periodic_get(ehci_hcd* ehci) {
  if (ehci->periodic_count++ == 0) {
    ehci_cancel_event(ehci, EV_DISABLE_PERIODIC);
    ehci_poll_PSS(ehci);
    turn_on_io_watchdog(ehci);
  }
}

void ehci_periodic_put(ehci_hcd* ehci) {
  if (--ehci->periodic_count == 0) ehci_poll_PSS(ehci);
}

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
    u32 highest = 0;
    for (u32 frame = 0; frame < ehci->periodic_size; ++frame)
      for (u32 uf = 0; uf < 8; ++uf) {
        u32 load = periodic_usecs(ehci, frame, uf);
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

int check_intr_schedule(ehci_hcd* ehci, u32 frame, u32 uframe, const ehci_qh* qh, u32* c_mask) {
  // Completion splits come gap_uf and gap_uf + 1 microframes after the
  // start split; starting in microframe 6 or 7 would put them in the
  // next frame.
  if (qh->c_usecs && uframe >= 6) return -ENOSPC;
  if (!check_period(ehci, frame, uframe, qh->period, qh->usecs)) return -ENOSPC;
  if (!qh->c_usecs) {
    *c_mask = 0;
    return 0;
  }
  u32 mask = 0x03u << (uframe + qh->gap_uf);
  if (!tt_no_collision(ehci, qh_frame_step(qh), qh->dev, frame, mask | 1u << uframe)) return -ENOSPC;
  u32 first = uframe + qh->gap_uf;
  if (!check_period(ehci, frame, first + 1, qh->period, qh->c_usecs)) return -ENOSPC;
  if (!check_period(ehci, frame, first, qh->period, qh->c_usecs)) return -ENOSPC;
  *c_mask = mask;
  return 0;
}

namespace {

// A slot found for an interrupt QH: its first frame and microframe and
// its completion-split mask.
struct intr_slot {
  u32 frame, uframe, c_mask;
};

// Looks for a slot: first the one the QH had before it was unlinked, then
// every frame of one period from a rotating start, microframe 0 first in
// each. A QH of period 0 runs in every microframe and only frame 0
// microframe 0 stands for it.
bool find_intr_slot(ehci_hcd* ehci, ehci_qh* qh, intr_slot* slot) {
  u32 smask = qh->hw->hw_info2 & 0xff;
  if (qh->start < qh_frame_step(qh) && smask) {
    slot->frame = qh->start;
    slot->uframe = static_cast<u32>(__builtin_ctz(smask));
    if (check_intr_schedule(ehci, slot->frame, slot->uframe, qh, &slot->c_mask) == 0) return true;
  }
  if (qh->period == 0) {
    *slot = {0, 0, 0};
    return check_intr_schedule(ehci, 0, 0, qh, &slot->c_mask) == 0;
  }
  for (u32 tries = 0; tries < qh->period; ++tries) {
    slot->frame = ++ehci->start_rotor % qh->period;
    for (slot->uframe = 0; slot->uframe < 8; ++slot->uframe)
      if (check_intr_schedule(ehci, slot->frame, slot->uframe, qh, &slot->c_mask) == 0) return true;
  }
  return false;
}

// What the QH adds to the bus's allocated periodic time, per frame.
s32 intr_qh_bandwidth(const ehci_qh* qh) {
  if (qh->period == 0) return static_cast<s32>(qh->usecs) * 8;
  return static_cast<s32>((qh->usecs + qh->c_usecs) / qh->period);
}

}  // namespace

int qh_schedule(ehci_hcd* ehci, ehci_qh* qh) {
  qh_refresh(ehci, qh);
  qh->hw->hw_next = EHCI_LIST_END;
  intr_slot slot;
  if (!find_intr_slot(ehci, qh, &slot)) return -ENOSPC;
  qh->start = static_cast<u16>(slot.frame);
  u32 smask = qh->period == 0 ? 0xffu : 1u << slot.uframe;
  qh->hw->hw_info2 = (qh->hw->hw_info2 & ~0xffffu) | slot.c_mask << 8 | smask;
  periodic_link(ehci, qh);
  qh->qh_state = QH_STATE_LINKED;
  qh->xacterr_qtd = nullptr;
  list_add_tail(&qh->intr_node, &ehci->intr_qh_list);
  usb_bus* bus = &ehci_to_hcd(ehci)->self;
  bus->bandwidth_allocated += intr_qh_bandwidth(qh);
  bus->bandwidth_int_reqs++;
  ehci->intr_count++;
  ehci_periodic_get(ehci);
  return 0;
}

namespace {

// The interrupt QH after pos in the controller's list, if any.
ehci_qh* intr_qh_after(ehci_hcd* ehci, list_head* pos) {
  return pos->next == &ehci->intr_qh_list ? nullptr : list_entry(pos->next, ehci_qh, intr_node);
}

}  // namespace

void start_unlink_intr(ehci_hcd* ehci, ehci_qh* qh) {
  if (qh->qh_state == QH_STATE_COMPLETING) qh->needs_rescan = true;
  if (qh->qh_state != QH_STATE_LINKED) return;
  for (u32 i = qh->start; i < ehci->periodic_size; i += qh_frame_step(qh)) periodic_unlink(ehci, i, qh);
  usb_bus* bus = &ehci_to_hcd(ehci)->self;
  bus->bandwidth_allocated -= intr_qh_bandwidth(qh);
  bus->bandwidth_int_reqs--;
  qh->qh_state = QH_STATE_UNLINK;
  qh->qh_next = nullptr;
  if (ehci->qh_scan_next == qh) ehci->qh_scan_next = intr_qh_after(ehci, &qh->intr_node);
  list_del_init(&qh->intr_node);
  // It stays a user of the periodic schedule until the controller has
  // let go of it (ehci_handle_intr_unlinks).
  __sync_synchronize();
  qh->unlink_cycle = ehci->intr_unlink_cycle;
  list_add_tail(&qh->unlink_node, &ehci->intr_unlink);
  if (ehci->intr_unlinking) return;
  // The controller may still be reading the QH in the current frame: it is
  // finished once a frame has passed (event EV_UNLINK_INTR), or at once
  // when nothing runs.
  if (ehci->rh_state != 2) {
    ehci_handle_intr_unlinks(ehci);
  } else if (ehci->intr_unlink.next == &qh->unlink_node) {
    ehci_enable_event(ehci, EV_UNLINK_INTR, true);
    ++ehci->intr_unlink_cycle;
  }
}

// Takes the QHs that waited a whole cycle; those that joined since wait
// for the next one.
void ehci_handle_intr_unlinks(ehci_hcd* ehci) {
  bool running = ehci->rh_state == 2;
  ehci->intr_unlinking = true;
  while (!list_empty(&ehci->intr_unlink)) {
    ehci_qh* qh = list_entry(ehci->intr_unlink.next, ehci_qh, unlink_node);
    if (running && qh->unlink_cycle == ehci->intr_unlink_cycle) break;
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
    // Rescheduled, it counts again; the last one out lets the periodic
    // schedule turn off.
    --ehci->intr_count;
    ehci_periodic_put(ehci);
  }
  if (running && !list_empty(&ehci->intr_unlink)) {
    ehci_enable_event(ehci, EV_UNLINK_INTR, true);
    ++ehci->intr_unlink_cycle;
  }
  ehci->intr_unlinking = false;
}

// Completions drop the lock; qh_scan_next keeps the walk on the list, and
// start_unlink_intr moves it past a QH that leaves.
void scan_intr(ehci_hcd* ehci) {
  ehci->qh_scan_next = intr_qh_after(ehci, &ehci->intr_qh_list);
  while (ehci_qh* qh = ehci->qh_scan_next) {
    ehci->qh_scan_next = intr_qh_after(ehci, &qh->intr_node);
    for (;;) {
      bool gave_back = qh_completions(ehci, qh);
      if (qh->qh_state != QH_STATE_LINKED) break;
      if (qh->needs_rescan || list_empty(&qh->urbs)) {
        qh->needs_rescan = false;
        start_unlink_intr(ehci, qh);
        break;
      }
      if (gave_back) continue;
      if (!list_entry(qh->urbs.next, ehci_urb_priv, node)->started) qh_refresh(ehci, qh);
      break;
    }
  }
}

}  // namespace zelvo
