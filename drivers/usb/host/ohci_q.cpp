// OHCI endpoint and transfer queues. Each endpoint has one ED on the
// control list, the bulk list or the 32-slot interrupt tree; an URB is a
// run of TDs appended at the ED's dummy, and the controller hands finished
// TDs back through the done queue. EDs leave a list with their skip bit
// set and are reused only after a later start of frame, when the
// controller can no longer be looking at them.
#include <zelvo/delay.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "hcd_segments.h"
#include "ohci.h"

namespace zelvo {

const int cc_to_error[16] = {0,       -EILSEQ,  -EPROTO,   -EILSEQ, -EPIPE, -ETIME, -EPROTO,   -EPROTO,
                             -EOVERFLOW, -EREMOTEIO, -EIO, -EIO,    -ECOMM, -ENOSR, -EALREADY, -EALREADY};

namespace {

constexpr u32 MAX_TD_BYTES = 4096;
constexpr int MAX_SLOT_LOAD = 900;  // microseconds of periodic work per frame

td* td_alloc(ohci_hcd* ohci, gfp_t flags) {
  auto* t = static_cast<td*>(kzalloc(sizeof(td), flags));
  if (!t) return nullptr;
  dma_addr_t dma;
  t->hw = static_cast<ohci_td_hw*>(dma_pool_alloc(ohci->td_cache, flags, &dma));
  if (!t->hw) {
    kfree(t);
    return nullptr;
  }
  memset(t->hw, 0, sizeof(ohci_td_hw));
  t->td_dma = dma;
  t->hw->hwNextTD = dma;
  INIT_LIST_HEAD(&t->td_list);
  return t;
}

void td_free(ohci_hcd* ohci, td* t) {
  for (td** prev = &ohci->td_hash[TD_HASH_FUNC(t->td_dma)]; *prev; prev = &(*prev)->td_hash)
    if (*prev == t) {
      *prev = t->td_hash;
      break;
    }
  if (!list_empty(&t->td_list)) list_del_init(&t->td_list);
  dma_pool_free(ohci->td_cache, t->hw, t->td_dma);
  kfree(t);
}

td* dma_to_td(ohci_hcd* ohci, dma_addr_t dma) {
  td* t = ohci->td_hash[TD_HASH_FUNC(dma)];
  while (t && t->td_dma != dma) t = t->td_hash;
  return t;
}

void urb_free_priv(ohci_hcd* ohci, urb_priv* priv) {
  for (int i = 0; i < priv->length; ++i)
    if (priv->tds[i]) td_free(ohci, priv->tds[i]);
  if (!list_empty(&priv->pending)) list_del(&priv->pending);
  kfree(priv);
}

u32 type_of(const ed* e) { return e->type; }

// Microseconds of bus time of one full- or low-speed packet, truncated.
u16 packet_time(bool low_speed, bool is_in, bool iso, u32 bytes) {
  u32 bits = (bytes * 8 * 7) / 6 + 100;  // bit stuffing and protocol overhead
  u32 ns = low_speed ? bits * 667 + (is_in ? 2000 : 1000) : bits * 84 + (iso ? 1000 : 2000);
  return static_cast<u16>(ns / 1000);
}

ed* ed_get(ohci_hcd* ohci, usb_host_endpoint* ep, usb_device* udev, u32 pipe, int interval) {
  auto* e = static_cast<ed*>(ep->hcpriv);
  if (e) {
    // The device's address may have changed while the ED was idle.
    if (e->state == ED_IDLE) e->hw->hwINFO = (e->hw->hwINFO & ~0x7fu) | usb_pipedevice(pipe);
    return e;
  }
  e = static_cast<ed*>(kzalloc(sizeof(ed), GFP_ATOMIC));
  if (!e) return nullptr;
  dma_addr_t dma;
  e->hw = static_cast<ohci_ed_hw*>(dma_pool_alloc(ohci->ed_cache, GFP_ATOMIC, &dma));
  td* dummy = e->hw ? td_alloc(ohci, GFP_ATOMIC) : nullptr;
  if (!dummy) {
    if (e->hw) dma_pool_free(ohci->ed_cache, e->hw, dma);
    kfree(e);
    return nullptr;
  }
  memset(e->hw, 0, sizeof(ohci_ed_hw));
  e->dma = dma;
  e->dummy = dummy;
  INIT_LIST_HEAD(&e->td_list);
  e->hw->hwTailP = dummy->td_dma;
  e->hw->hwHeadP = dummy->td_dma;
  e->state = ED_IDLE;
  e->type = static_cast<u8>(usb_pipetype(pipe));
  bool is_out = !usb_pipein(pipe);
  u32 maxp = ep->desc.wMaxPacketSize;
  u32 info = usb_pipedevice(pipe) | static_cast<u32>(usb_pipeendpoint(pipe)) << 7 | maxp << 16;
  if (udev->speed == USB_SPEED_LOW) info |= ED_LOWSPEED;
  if (e->type != PIPE_CONTROL) {
    info |= is_out ? ED_OUT : ED_IN;
    if (e->type != PIPE_BULK) {
      if (e->type == PIPE_ISOCHRONOUS) info |= ED_ISO;
      else if (interval > 32) interval = 32;
      e->interval = static_cast<u16>(interval);
      e->load = packet_time(udev->speed == USB_SPEED_LOW, !is_out, e->type == PIPE_ISOCHRONOUS, maxp & 0x7ff);
    }
  }
  e->hw->hwINFO = info;
  ep->hcpriv = e;
  return e;
}

void ed_free(ohci_hcd* ohci, ed* e) {
  dma_pool_free(ohci->ed_cache, e->hw, e->dma);
  kfree(e);
}

void write_control(ohci_hcd* ohci) { ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL); }

void periodic_link(ohci_hcd* ohci, ed* e) {
  for (int i = e->branch; i < NUM_INTS; i += e->interval) {
    ed** prev = &ohci->periodic[i];
    u32* prev_p = &ohci->hcca->int_table[i];
    ed* here = *prev;
    // Slower EDs come first in each slot, so that faster ones are shared.
    while (here && e != here) {
      if (e->interval > here->interval) break;
      prev = &here->ed_next;
      prev_p = &here->hw->hwNextED;
      here = *prev;
    }
    if (e != here) {
      e->ed_next = here;
      if (here) e->hw->hwNextED = *prev_p;
      smp_mb();
      *prev = e;
      *prev_p = e->dma;
      smp_mb();
    }
    ohci->load[i] += e->load;
  }
  ohci_to_hcd(ohci)->self.bandwidth_allocated += e->load / e->interval;
}

void periodic_unlink(ohci_hcd* ohci, ed* e) {
  for (int i = e->branch; i < NUM_INTS; i += e->interval) {
    ed** prev = &ohci->periodic[i];
    u32* prev_p = &ohci->hcca->int_table[i];
    while (*prev && *prev != e) {
      prev_p = &(*prev)->hw->hwNextED;
      prev = &(*prev)->ed_next;
    }
    if (*prev) {
      *prev_p = e->hw->hwNextED;
      *prev = e->ed_next;
    }
    ohci->load[i] -= e->load;
  }
  ohci_to_hcd(ohci)->self.bandwidth_allocated -= e->load / e->interval;
}

// Puts an idle ED on its list or into the interrupt tree.
int ed_schedule(ohci_hcd* ohci, ed* e) {
  e->ed_prev = nullptr;
  e->ed_next = nullptr;
  e->hw->hwNextED = 0;
  smp_mb();
  auto link_async = [&](ed*& tail, u32 head_reg, u32 current_reg, u32 enable) {
    if (!tail) {
      ohci_writel(ohci, e->dma, head_reg);
      if (ohci->hc_control & enable)
        dev_warn(ohci_to_hcd(ohci)->self.controller, "list enable set on an empty list\n");
    } else {
      tail->ed_next = e;
      tail->hw->hwNextED = e->dma;
      e->ed_prev = tail;
    }
    if (!tail && !ohci->ed_rm_list) {
      smp_mb();
      ohci->hc_control |= enable;
      ohci_writel(ohci, 0, current_reg);
      write_control(ohci);
    }
    tail = e;
  };
  switch (type_of(e)) {
    case PIPE_CONTROL:
      link_async(ohci->ed_controltail, OHCI_ED_CONTROLHEAD, OHCI_ED_CONTROLCURRENT, OHCI_CTRL_CLE);
      break;
    case PIPE_BULK: link_async(ohci->ed_bulktail, OHCI_ED_BULKHEAD, OHCI_ED_BULKCURRENT, OHCI_CTRL_BLE); break;
    default: {
      int branch = balance(ohci, e->interval, e->load);
      if (branch < 0) return branch;
      e->branch = static_cast<u8>(branch);
      periodic_link(ohci, e);
    }
  }
  e->state = ED_OPER;
  return 0;
}

// Takes an ED off the schedule; it is finished at a later start of frame.
void start_ed_unlink(ohci_hcd* ohci, ed* e) {
  e->hw->hwINFO |= ED_DEQUEUE | ED_SKIP;
  smp_mb();
  e->state = ED_UNLINK;
  auto unlink_async = [&](ed*& tail, u32 head_reg, u32 enable) {
    ed* prev = e->ed_prev;
    ed* next = e->ed_next;
    if (!prev) {
      if (!e->hw->hwNextED) {
        ohci->hc_control &= ~enable;
        write_control(ohci);
      } else {
        ohci_writel(ohci, e->hw->hwNextED, head_reg);
      }
    } else {
      prev->ed_next = next;
      prev->hw->hwNextED = e->hw->hwNextED;
    }
    if (next) next->ed_prev = prev;
    if (tail == e) tail = prev;
  };
  switch (type_of(e)) {
    case PIPE_CONTROL: unlink_async(ohci->ed_controltail, OHCI_ED_CONTROLHEAD, OHCI_CTRL_CLE); break;
    case PIPE_BULK: unlink_async(ohci->ed_bulktail, OHCI_ED_BULKHEAD, OHCI_CTRL_BLE); break;
    default: periodic_unlink(ohci, e);
  }
  e->ed_rm_next = ohci->ed_rm_list;
  ohci->ed_rm_list = e;
  ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRSTATUS);
  ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRENABLE);
  ohci_readl(ohci, OHCI_CONTROL);
  e->tick = static_cast<u16>(ohci_frame_no(ohci) + 1);
}

// Fills the ED's dummy as TD index of the URB; the next allocated TD
// becomes the new dummy, and moving the tail hands the TD to the controller.
void td_fill(ohci_hcd* ohci, u32 info, dma_addr_t data, u32 len, urb* u, int index) {
  auto* priv = static_cast<urb_priv*>(u->hcpriv);
  ed* e = priv->ed_;
  bool is_iso = info & TD_ISO;
  if (index != priv->length - 1 || (u->transfer_flags & URB_NO_INTERRUPT)) info |= TD_DI_SET(6);
  td* next_dummy = priv->tds[index];
  td* t = e->dummy;
  e->dummy = next_dummy;
  priv->tds[index] = t;
  t->ed_ = e;
  t->next_dl_td = nullptr;
  t->index = index;
  t->u = u;
  t->data_dma = data;
  if (!len) data = 0;
  t->hw->hwINFO = info;
  if (is_iso) {
    t->hw->hwCBP = data & 0xfffff000u;
    t->hw->hwPSW[0] = static_cast<u16>((data & 0x0fff) | 0xe000);
    e->last_iso = static_cast<u16>(info & 0xffff);
  } else {
    t->hw->hwCBP = data;
  }
  t->hw->hwBE = data ? data + len - 1 : 0;
  t->hw->hwNextTD = next_dummy->td_dma;
  list_add_tail(&t->td_list, &e->td_list);
  int hash = TD_HASH_FUNC(t->td_dma);
  t->td_hash = ohci->td_hash[hash];
  ohci->td_hash[hash] = t;
  smp_mb();
  e->hw->hwTailP = next_dummy->td_dma;
}

void enable_periodic(ohci_hcd* ohci) {
  ohci->hc_control |= OHCI_CTRL_PLE | OHCI_CTRL_IE;
  write_control(ohci);
}

void td_submit_urb(ohci_hcd* ohci, urb* u) {
  auto* priv = static_cast<urb_priv*>(u->hcpriv);
  usb_bus* bus = &ohci_to_hcd(ohci)->self;
  bool is_out = !usb_pipein(u->pipe);
  u32 len = u->transfer_buffer_length;
  int cnt = 0;
  bool periodic = false;
  u32 epnum = static_cast<u32>(usb_pipeendpoint(u->pipe));
  if (!usb_gettoggle(u->dev, epnum, is_out)) {
    usb_settoggle(u->dev, epnum, is_out, 1);
    priv->ed_->hw->hwHeadP &= ~ED_C;
  }
  list_add(&priv->pending, &ohci->pending);
  switch (usb_pipetype(u->pipe)) {
    case PIPE_INTERRUPT:
      periodic = bus->bandwidth_int_reqs++ == 0 && bus->bandwidth_isoc_reqs == 0;
      [[fallthrough]];
    case PIPE_BULK: {
      u32 info = TD_CC | TD_T_TOGGLE | (is_out ? TD_DP_OUT : TD_DP_IN);
      segment_walk w{u, u->sg, u->num_sgs ? u->num_mapped_sgs : (len ? 1 : 0), 0, 0};
      u32 left = len;
      while (w.next()) {
        dma_addr_t data = w.dma;
        for (u32 seg = w.len < left ? w.len : left; seg;) {
          u32 n = seg > MAX_TD_BYTES ? MAX_TD_BYTES : seg;
          seg -= n;
          left -= n;
          bool last = left == 0;
          u32 round = last && !(u->transfer_flags & URB_SHORT_NOT_OK) ? TD_R : 0;
          td_fill(ohci, info | round, data, n, u, cnt++);
          data += n;
        }
      }
      if (cnt == 0) td_fill(ohci, info | TD_R, 0, 0, u, cnt++);
      if (cnt < priv->length) td_fill(ohci, info, 0, 0, u, cnt++);
      if (usb_pipetype(u->pipe) == PIPE_BULK) {
        smp_mb();
        ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
      }
      break;
    }
    case PIPE_CONTROL: {
      td_fill(ohci, TD_CC | TD_DP_SETUP | TD_T_DATA0, u->setup_dma, 8, u, cnt++);
      if (len) td_fill(ohci, TD_CC | TD_R | TD_T_DATA1 | (is_out ? TD_DP_OUT : TD_DP_IN), u->transfer_dma, len, u, cnt++);
      u32 info = (is_out || !len) ? TD_CC | TD_DP_IN | TD_T_DATA1 : TD_CC | TD_DP_OUT | TD_T_DATA1;
      td_fill(ohci, info, 0, 0, u, cnt++);
      smp_mb();
      ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
      break;
    }
    case PIPE_ISOCHRONOUS:
      for (cnt = priv->td_cnt; cnt < u->number_of_packets; ++cnt) {
        u32 frame = static_cast<u32>(u->start_frame + cnt * u->interval) & 0xffff;
        td_fill(ohci, TD_CC | TD_ISO | frame, u->transfer_dma + u->iso_frame_desc[cnt].offset,
                u->iso_frame_desc[cnt].length, u, cnt);
      }
      periodic = bus->bandwidth_isoc_reqs++ == 0 && bus->bandwidth_int_reqs == 0;
      break;
  }
  if (periodic) enable_periodic(ohci);
}

// Accounts one retired TD to its URB: status and length.
void td_done(urb* u, td* t) {
  u32 info = t->hw->hwINFO;
  list_del_init(&t->td_list);
  int cc;
  // The URB says what kind of TD this is; the controller writes the word.
  if (usb_pipeisoc(u->pipe)) {
    u16 psw = t->hw->hwPSW[0];
    cc = (psw >> 12) & 0xf;
    if (cc >= static_cast<int>(TD_ISO_CC_NOTACCESSED)) return;
    u32 dlen;
    if (usb_pipeout(u->pipe)) {
      dlen = u->iso_frame_desc[t->index].length;
    } else {
      if (cc == static_cast<int>(TD_DATAUNDERRUN)) cc = TD_CC_NOERROR;
      dlen = psw & 0x3ff;
      // More than the packet's room: the controller is wrong, not the data.
      if (dlen > u->iso_frame_desc[t->index].length) {
        dlen = u->iso_frame_desc[t->index].length;
        cc = TD_DATAOVERRUN;
      }
    }
    u->actual_length += dlen;
    u->iso_frame_desc[t->index].actual_length = dlen;
    u->iso_frame_desc[t->index].status = cc_to_error[cc];
    return;
  }
  cc = static_cast<int>(TD_CC_GET(info));
  if (cc == static_cast<int>(TD_DATAUNDERRUN) && !(u->transfer_flags & URB_SHORT_NOT_OK)) cc = TD_CC_NOERROR;
  if (cc != TD_CC_NOERROR && cc < 0x0e && u->status == -EINPROGRESS) u->status = cc_to_error[cc];
  bool setup = usb_pipecontrol(u->pipe) && t->index == 0;
  if (!setup && t->hw->hwBE) {
    u32 moved = t->hw->hwCBP == 0 ? t->hw->hwBE - t->data_dma + 1 : t->hw->hwCBP - t->data_dma;
    // Pointers written back outside the TD's buffer count nothing more than
    // the URB's room, and fail the URB: the length is not to be trusted.
    u32 room = u->transfer_buffer_length - u->actual_length;
    if (moved > room || t->hw->hwBE < t->data_dma) {
      moved = moved > room ? room : moved;
      if (u->status == -EINPROGRESS) u->status = -EPROTO;
    }
    u->actual_length += moved;
  }
}

// Gives a finished URB back, dropping the lock around the completion.
void finish_urb(ohci_hcd* ohci, urb* u, int status) {
  usb_hcd* hcd = ohci_to_hcd(ohci);
  urb_free_priv(ohci, static_cast<urb_priv*>(u->hcpriv));
  u->hcpriv = nullptr;
  if (status == -EINPROGRESS) status = 0;
  switch (usb_pipetype(u->pipe)) {
    case PIPE_ISOCHRONOUS: --hcd->self.bandwidth_isoc_reqs; break;
    case PIPE_INTERRUPT: --hcd->self.bandwidth_int_reqs; break;
  }
  usb_hcd_unlink_urb_from_ep(hcd, u);
  spin_unlock(&ohci->lock);
  usb_hcd_giveback_urb(hcd, u, status);
  spin_lock(&ohci->lock);
  if (!hcd->self.bandwidth_isoc_reqs && !hcd->self.bandwidth_int_reqs &&
      (ohci->hc_control & (OHCI_CTRL_PLE | OHCI_CTRL_IE))) {
    ohci->hc_control &= ~(OHCI_CTRL_PLE | OHCI_CTRL_IE);
    write_control(ohci);
  }
}

void takeback_td(ohci_hcd* ohci, td* t) {
  ed* e = t->ed_;
  urb* u = t->u;
  auto* priv = static_cast<urb_priv*>(u->hcpriv);
  td_done(u, t);
  if (++priv->td_cnt >= priv->length) finish_urb(ohci, u, u->status);
  if (list_empty(&e->td_list)) {
    if (e->state == ED_OPER) start_ed_unlink(ohci, e);
  } else if ((e->hw->hwINFO & (ED_SKIP | ED_DEQUEUE)) == ED_SKIP) {
    // An ED stopped by a fault runs again once its next TD is fresh.
    td* first = list_entry(e->td_list.next, td, td_list);
    if (!(first->hw->hwINFO & TD_DONE)) {
      e->hw->hwINFO &= ~ED_SKIP;
      if (e->type == PIPE_CONTROL) ohci_writel(ohci, OHCI_CLF, OHCI_CMDSTATUS);
      else if (e->type == PIPE_BULK) ohci_writel(ohci, OHCI_BLF, OHCI_CMDSTATUS);
    }
  }
}

// A TD that failed on a halted ED: the rest of its URB is retired
// unprocessed right after it, and the ED restarts past them.
void ed_halted(ohci_hcd* ohci, td* t, td** rev) {
  ed* e = t->ed_;
  u32 toggle = e->hw->hwHeadP & ED_C;
  e->hw->hwINFO |= ED_SKIP;
  smp_mb();
  e->hw->hwHeadP &= ~ED_H;
  td* later[64];
  int n = 0;
  for (list_head* pos = t->td_list.next; pos != &e->td_list && n < 64; pos = pos->next) {
    td* next = list_entry(pos, td, td_list);
    if (next->u != t->u) break;
    next->hw->hwINFO |= TD_DONE;
    e->hw->hwHeadP = next->hw->hwNextTD | toggle;
    later[n++] = next;
  }
  while (n > 0) {
    td* next = later[--n];
    next->next_dl_td = *rev;
    *rev = next;
  }
  (void)ohci;
}

td* dl_reverse_done_list(ohci_hcd* ohci) {
  u32 td_dma = ohci->hcca->done_head;
  ohci->hcca->done_head = 0;
  smp_mb();
  td* rev = nullptr;
  while (td_dma) {
    td* t = dma_to_td(ohci, td_dma & TD_MASK);
    // A TD already retired cannot come back (the queue loops on itself),
    // and one still at its ED's head has not been retired at all.
    if (!t || (t->hw->hwINFO & TD_DONE) || (t->ed_->hw->hwHeadP & TD_MASK) == t->td_dma) {
      dev_err(ohci_to_hcd(ohci)->self.controller, "bad entry %8x\n", td_dma);
      ohci->done_queue_broken = true;
      break;
    }
    t->hw->hwINFO |= TD_DONE;
    u32 cc = TD_CC_GET(t->hw->hwINFO);
    if (cc != TD_CC_NOERROR && (t->ed_->hw->hwHeadP & ED_H)) ed_halted(ohci, t, &rev);
    t->next_dl_td = rev;
    rev = t;
    td_dma = t->hw->hwNextTD;
  }
  return rev;
}

}  // namespace

int ohci_td_count(const urb* u) {
  u32 len = u->transfer_buffer_length;
  int size = 0;
  switch (usb_pipetype(u->pipe)) {
    case PIPE_ISOCHRONOUS: return u->number_of_packets;
    case PIPE_CONTROL:
      if (len > MAX_TD_BYTES) return -EMSGSIZE;
      size = 2;
      break;
  }
  int data = 0;
  if (u->num_sgs && !usb_pipecontrol(u->pipe)) {
    segment_walk w{const_cast<urb*>(u), u->sg, u->num_mapped_sgs ? u->num_mapped_sgs : u->num_sgs, 0, 0};
    u32 left = len;
    while (left && w.next()) {
      u32 seg = w.len < left ? w.len : left;
      left -= seg;
      data += static_cast<int>((seg + MAX_TD_BYTES - 1) / MAX_TD_BYTES);
    }
  } else {
    data = static_cast<int>(len / MAX_TD_BYTES + (len % MAX_TD_BYTES ? 1 : 0));
  }
  if (usb_pipecontrol(u->pipe)) return size + data;
  u32 maxp = u->ep ? usb_endpoint_maxp(&u->ep->desc) & 0x7ff : 0;
  if (data == 0) data = 1;
  else if ((u->transfer_flags & URB_ZERO_PACKET) && maxp && len % maxp == 0) ++data;
  return size + data;
}

int balance(ohci_hcd* ohci, int interval, int load) {
  if (interval > NUM_INTS) interval = NUM_INTS;
  if (interval <= 0) return -ENOSPC;
  int branch = -1;
  for (int i = 0; i < interval; ++i) {
    if (branch >= 0 && ohci->load[branch] <= ohci->load[i]) continue;
    int j = i;
    for (; j < NUM_INTS; j += interval)
      if (ohci->load[j] + load > MAX_SLOT_LOAD) break;
    if (j < NUM_INTS) continue;
    branch = i;
  }
  return branch < 0 ? -ENOSPC : branch;
}

int ohci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  int size = ohci_td_count(u);
  if (size < 0) return size;
  auto* priv = static_cast<urb_priv*>(kzalloc(sizeof(urb_priv) + static_cast<u32>(size) * sizeof(td*), mem_flags));
  if (!priv) return -ENOMEM;
  INIT_LIST_HEAD(&priv->pending);
  priv->length = static_cast<u16>(size);
  for (int i = 0; i < size; ++i) {
    priv->tds[i] = td_alloc(ohci, mem_flags);
    if (!priv->tds[i]) {
      urb_free_priv(ohci, priv);
      return -ENOMEM;
    }
  }
  u32 flags = spin_lock_irqsave(&ohci->lock);
  int retval = 0;
  ed* e = nullptr;
  if (!HCD_HW_ACCESSIBLE(hcd) || ohci->rh_state != OHCI_RH_RUNNING) {
    retval = -ENODEV;
    goto fail;
  }
  retval = usb_hcd_link_urb_to_ep(hcd, u);
  if (retval) goto fail;
  e = ed_get(ohci, u->ep, u->dev, u->pipe, u->interval);
  if (!e) {
    retval = -ENOMEM;
    goto fail_unlink;
  }
  priv->ed_ = e;
  if (e->state == ED_IDLE) {
    retval = ed_schedule(ohci, e);
    if (retval < 0) goto fail_unlink;
    if (e->type == PIPE_ISOCHRONOUS) {
      u16 interval = e->interval ? e->interval : 1;
      u16 frame = static_cast<u16>(ohci_frame_no(ohci) + (interval > 8 ? interval : 8));
      frame = static_cast<u16>((frame - frame % interval) | e->branch);
      u->start_frame = frame;
    }
  } else if (e->type == PIPE_ISOCHRONOUS) {
    u16 interval = e->interval ? e->interval : 1;
    u16 next = static_cast<u16>(ohci_frame_no(ohci) + 1);
    u16 frame = static_cast<u16>(e->last_iso + interval);
    if (tick_before(frame, next)) {
      if (u->transfer_flags & URB_ISO_ASAP) {
        frame = static_cast<u16>(frame + ((static_cast<u16>(next - frame) + interval - 1) / interval) * interval);
      } else {
        u16 last = static_cast<u16>(frame + interval * (u->number_of_packets - 1));
        if (tick_before(last, next)) {
          retval = -EXDEV;
          goto fail_unlink;
        }
        priv->td_cnt = static_cast<u16>((static_cast<u16>(next - frame) + interval - 1) / interval);
      }
    }
    u->start_frame = frame;
  }
  u->hcpriv = priv;
  td_submit_urb(ohci, u);
  spin_unlock_irqrestore(&ohci->lock, flags);
  return 0;
fail_unlink:
  usb_hcd_unlink_urb_from_ep(hcd, u);
fail:
  spin_unlock_irqrestore(&ohci->lock, flags);
  urb_free_priv(ohci, priv);
  return retval;
}

int ohci_urb_dequeue(usb_hcd* hcd, urb* u, int status) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  u32 flags = spin_lock_irqsave(&ohci->lock);
  int rc = usb_hcd_check_unlink_urb(hcd, u, status);
  if (rc == 0) {
    auto* priv = static_cast<urb_priv*>(u->hcpriv);
    if (ohci->rh_state == OHCI_RH_RUNNING) {
      if (priv && priv->ed_->state == ED_OPER) start_ed_unlink(ohci, priv->ed_);
    } else if (priv) {
      finish_urb(ohci, u, status);
    }
  }
  spin_unlock_irqrestore(&ohci->lock, flags);
  return rc;
}

void finish_unlinks(ohci_hcd* ohci, u16 tick) {
  bool running = ohci->rh_state == OHCI_RH_RUNNING;
rescan_all:
  for (ed** last = &ohci->ed_rm_list; *last;) {
    ed* e = *last;
    if (running) {
      bool wait = tick_before(tick, e->tick);
      if (!wait && !list_empty(&e->td_list)) {
        td* first = list_entry(e->td_list.next, td, td_list);
        // The done queue still owes TDs the controller has retired.
        wait = first->td_dma != (e->hw->hwHeadP & TD_MASK) && e != ohci->ed_to_check && !ohci->done_queue_broken;
      }
      if (wait) {
        last = &e->ed_rm_next;
        continue;
      }
    }
    *last = e->ed_rm_next;
    e->ed_rm_next = nullptr;
    bool completed = false;
  rescan_this:
    u32* prev = &e->hw->hwHeadP;
    for (list_head* pos = e->td_list.next; pos != &e->td_list;) {
      td* t = list_entry(pos, td, td_list);
      pos = pos->next;
      urb* u = t->u;
      if (!u->unlinked) {
        prev = &t->hw->hwNextTD;
        continue;
      }
      *prev = t->hw->hwNextTD | (*prev & ~TD_MASK);
      u32 toggle = t->hw->hwINFO & TD_T_DATA1;
      if (toggle == TD_T_DATA0) e->hw->hwHeadP &= ~ED_C;
      else if (toggle == TD_T_DATA1) e->hw->hwHeadP |= ED_C;
      td_done(u, t);
      auto* priv = static_cast<urb_priv*>(u->hcpriv);
      if (++priv->td_cnt >= priv->length) {
        completed = true;
        finish_urb(ohci, u, 0);
        goto rescan_this;
      }
    }
    e->state = ED_IDLE;
    e->hw->hwHeadP &= ~ED_H;
    e->hw->hwNextED = 0;
    smp_mb();
    e->hw->hwINFO &= ~(ED_SKIP | ED_DEQUEUE);
    if (!list_empty(&e->td_list) && ohci->rh_state == OHCI_RH_RUNNING) ed_schedule(ohci, e);
    if (completed) goto rescan_all;
  }
  if (!ohci->ed_rm_list) ohci->done_queue_broken = false;
  if (ohci->rh_state == OHCI_RH_RUNNING && !ohci->ed_rm_list) {
    u32 command = 0, control = 0;
    if (ohci->ed_controltail) {
      command |= OHCI_CLF;
      if (!(ohci->hc_control & OHCI_CTRL_CLE)) {
        control |= OHCI_CTRL_CLE;
        ohci_writel(ohci, 0, OHCI_ED_CONTROLCURRENT);
      }
    }
    if (ohci->ed_bulktail) {
      command |= OHCI_BLF;
      if (!(ohci->hc_control & OHCI_CTRL_BLE)) {
        control |= OHCI_CTRL_BLE;
        ohci_writel(ohci, 0, OHCI_ED_BULKCURRENT);
      }
    }
    if (control) {
      ohci->hc_control |= control;
      write_control(ohci);
    }
    if (command) ohci_writel(ohci, command, OHCI_CMDSTATUS);
  }
}

void dl_done_list(ohci_hcd* ohci) {
  td* t = dl_reverse_done_list(ohci);
  while (t) {
    td* next = t->next_dl_td;
    ed* e = t->ed_;
    // Controllers may leave TDs out of the done queue: whatever precedes
    // this one on its ED is retired first.
    while (!list_empty(&e->td_list)) {
      td* first = list_entry(e->td_list.next, td, td_list);
      if (first == t) break;
      takeback_td(ohci, first);
    }
    if (!list_empty(&t->td_list)) takeback_td(ohci, t);
    t = next;
  }
}

void ohci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  auto* e = static_cast<ed*>(ep->hcpriv);
  if (!e) return;
  int limit = 1000;
  for (;;) {
    u32 flags = spin_lock_irqsave(&ohci->lock);
    if (ohci->rh_state != OHCI_RH_RUNNING) {
      e->state = ED_IDLE;
      finish_unlinks(ohci, 0);
    }
    if (e->state == ED_UNLINK) {
      if (limit-- == 0) {
        dev_warn(hcd->self.controller, "ED unlink timeout\n");
        // Treat it as idle: off the list of EDs being unlinked.
        for (ed** last = &ohci->ed_rm_list; *last; last = &(*last)->ed_rm_next)
          if (*last == e) {
            *last = e->ed_rm_next;
            break;
          }
        e->state = ED_IDLE;
      } else {
        spin_unlock_irqrestore(&ohci->lock, flags);
        msleep(1);
        continue;
      }
    }
    if (e->state == ED_IDLE && list_empty(&e->td_list)) {
      td_free(ohci, e->dummy);
      ed_free(ohci, e);
    } else {
      dev_err(hcd->self.controller, "leak ed %p (#%02x) state %d%s\n", static_cast<void*>(e),
              ep->desc.bEndpointAddress, e->state, list_empty(&e->td_list) ? "" : " (has tds)");
      td_free(ohci, e->dummy);
    }
    ep->hcpriv = nullptr;
    spin_unlock_irqrestore(&ohci->lock, flags);
    return;
  }
}

}  // namespace zelvo
