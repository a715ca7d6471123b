// The EHCI asynchronous schedule (control and bulk transfers). Each
// endpoint has a queue head on the controller's ring while it has URBs;
// its URBs run one after another, each as a chain of transfer descriptors
// that ends in the queue head's inactive dummy, where the controller stops
// after a short read. A queue head leaves the ring through the
// async-advance doorbell: only once the controller has answered it are
// its descriptors reused or freed.
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/scatterlist.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/delay.h>

#include "ehci.h"
#include "hcd_segments.h"

namespace zelvo {

namespace {

ehci_qtd* ehci_qtd_alloc(ehci_hcd* ehci, gfp_t flags) {
  auto* qtd = static_cast<ehci_qtd*>(kzalloc(sizeof(ehci_qtd), flags));
  if (!qtd) return nullptr;
  dma_addr_t dma;
  qtd->hw = static_cast<ehci_qtd_hw*>(dma_pool_alloc(ehci->qtd_pool, flags, &dma));
  if (!qtd->hw) {
    kfree(qtd);
    return nullptr;
  }
  memset(qtd->hw, 0, sizeof(ehci_qtd_hw));
  qtd->qtd_dma = dma;
  qtd->hw->hw_next = EHCI_LIST_END;
  qtd->hw->hw_alt_next = EHCI_LIST_END;
  INIT_LIST_HEAD(&qtd->qtd_list);
  return qtd;
}

void ehci_qtd_free(ehci_hcd* ehci, ehci_qtd* qtd) {
  dma_pool_free(ehci->qtd_pool, qtd->hw, qtd->qtd_dma);
  kfree(qtd);
}

void free_urb_priv(ehci_hcd* ehci, ehci_urb_priv* priv) {
  while (!list_empty(&priv->qtd_list)) {
    ehci_qtd* qtd = list_entry(priv->qtd_list.next, ehci_qtd, qtd_list);
    list_del(&qtd->qtd_list);
    ehci_qtd_free(ehci, qtd);
  }
  kfree(priv);
}

// Fills a descriptor with up to five pages of the buffer; returns the bytes
// it takes, a whole number of packets unless it takes all that is left.
u32 qtd_fill(ehci_qtd* qtd, dma_addr_t buf, u32 len, u32 token, u32 maxpacket) {
  qtd->hw->hw_buf[0] = buf;
  u32 count = 0x1000 - (buf & 0x0fff);
  if (len < count) {
    count = len;
  } else {
    buf += 0x1000;
    buf &= ~0x0fffu;
    for (int i = 1; count < len && i < 5; ++i) {
      qtd->hw->hw_buf[i] = buf;
      buf += 0x1000;
      count += 0x1000;
      if (count > len) count = len;
    }
    if (count != len) count -= count % maxpacket;
  }
  qtd->hw->hw_token = count << 16 | token;
  qtd->length = count;
  return count;
}

// Microseconds, rounded up, a non-isochronous transaction of bytes takes.
u32 bus_usecs(int speed, bool is_input, u32 bytes) {
  long ns = usb_calc_bus_time(speed, is_input, 0, static_cast<int>(bytes));
  return ns < 0 ? 0 : static_cast<u32>((ns + 999) / 1000);
}

int status_of(u32 token) {
  if (token & QTD_STS_BABBLE) return -EOVERFLOW;
  if (token & QTD_STS_DBE) return -ECOMM;
  if (token & QTD_STS_XACT) return -EPROTO;
  if (token & QTD_STS_MMF) return -EPROTO;
  return -EPIPE;  // halted with no other cause: the device stalled
}

// Builds the descriptor chain of an URB; null when memory runs out.
ehci_urb_priv* qh_urb_transaction(ehci_hcd* ehci, urb* u, ehci_qh* qh, gfp_t flags) {
  auto* priv = static_cast<ehci_urb_priv*>(kzalloc(sizeof(ehci_urb_priv), flags));
  if (!priv) return nullptr;
  INIT_LIST_HEAD(&priv->qtd_list);
  INIT_LIST_HEAD(&priv->node);
  priv->u = u;
  u32 maxpacket = usb_endpoint_maxp(&u->ep->desc) & 0x7ff;
  bool is_input = usb_pipein(u->pipe);
  u32 token = QTD_STS_ACTIVE | 3u << 10;  // three errors allowed
  ehci_qtd* prev = nullptr;
  ehci_qtd* status_qtd = nullptr;
  auto add = [&]() -> ehci_qtd* {
    ehci_qtd* qtd = ehci_qtd_alloc(ehci, flags);
    if (!qtd) return nullptr;
    if (prev) prev->hw->hw_next = qtd->qtd_dma;
    list_add_tail(&qtd->qtd_list, &priv->qtd_list);
    prev = qtd;
    return qtd;
  };
  bool is_control = usb_pipecontrol(u->pipe);
  if (is_control) {
    ehci_qtd* qtd = add();
    if (!qtd) goto cleanup;
    qtd_fill(qtd, u->setup_dma, 8, token | PID_CODE_SETUP << 8, maxpacket);
    qtd->length = 0;  // the setup stage moves no data of the URB
    token ^= QTD_TOGGLE;
    is_input = u->transfer_flags & URB_DIR_IN;
  }
  {
    u32 pid = is_input ? PID_CODE_IN : PID_CODE_OUT;
    u32 total = u->transfer_buffer_length;
    segment_walk w{u, u->sg, u->num_sgs ? u->num_mapped_sgs : (total ? 1 : 0), 0, 0};
    u32 moved = 0;
    while (moved < total && w.next()) {
      u32 seg = w.len < total - moved ? w.len : total - moved;
      dma_addr_t dma = w.dma;
      while (seg > 0) {
        ehci_qtd* qtd = add();
        if (!qtd) goto cleanup;
        u32 n = qtd_fill(qtd, dma, seg, token | pid << 8, maxpacket);
        if (is_input) qtd->hw->hw_alt_next = qh->dummy->qtd_dma;
        dma += n;
        seg -= n;
        moved += n;
        if (n % maxpacket) token ^= QTD_TOGGLE;
        if (((n + maxpacket - 1) / maxpacket) & 1) token ^= QTD_TOGGLE;
      }
    }
    // A zero-length OUT packet ends a transfer of whole packets when asked.
    if (!is_control && !is_input && (u->transfer_flags & URB_ZERO_PACKET) && total % maxpacket == 0 && total) {
      ehci_qtd* qtd = add();
      if (!qtd) goto cleanup;
      qtd_fill(qtd, 0, 0, token | pid << 8, maxpacket);
    }
    if (!is_control && total == 0) {
      ehci_qtd* qtd = add();
      if (!qtd) goto cleanup;
      qtd_fill(qtd, 0, 0, token | pid << 8, maxpacket);
    }
  }
  if (is_control) {
    // The status stage goes the other way, toggle 1, and follows a short
    // data stage too.
    status_qtd = add();
    if (!status_qtd) goto cleanup;
    u32 pid = (u->transfer_flags & URB_DIR_IN) && u->transfer_buffer_length ? PID_CODE_OUT : PID_CODE_IN;
    qtd_fill(status_qtd, 0, 0, (token & ~QTD_TOGGLE) | QTD_TOGGLE | pid << 8, maxpacket);
    status_qtd->length = 0;
    list_head* pos;
    for (pos = priv->qtd_list.next; pos != &priv->qtd_list; pos = pos->next) {
      ehci_qtd* q = list_entry(pos, ehci_qtd, qtd_list);
      if (q != status_qtd && QTD_PID(q->hw->hw_token) == PID_CODE_IN) q->hw->hw_alt_next = status_qtd->qtd_dma;
    }
  }
  prev->hw->hw_next = qh->dummy->qtd_dma;
  prev->hw->hw_token |= QTD_IOC;
  return priv;
cleanup:
  free_urb_priv(ehci, priv);
  return nullptr;
}

// An interrupt QH's share of the periodic schedule, worked out once: its
// time on the high-speed bus (split into start and completion parts
// behind a hub) and its period. A high-speed endpoint polled more often
// than once a frame runs in every microframe.
void intr_qh_timing(ehci_hcd* ehci, ehci_qh* qh, urb* u) {
  usb_device* dev = u->dev;
  bool is_input = usb_pipein(u->pipe);
  u32 wmax = usb_endpoint_maxp(&u->ep->desc);
  u32 maxp = wmax & 0x7ff;
  u32 interval = u->interval > 0 ? static_cast<u32>(u->interval) : 1;
  qh->start = QH_NOT_SCHEDULED;
  if (dev->speed == USB_SPEED_HIGH) {
    u32 mult = 1 + ((wmax >> 11) & 3);
    qh->usecs = static_cast<u8>(bus_usecs(USB_SPEED_HIGH, is_input, mult * maxp));
    qh->c_usecs = qh->gap_uf = 0;
    u32 period = interval >> 3;
    if (period == 0 && interval != 1) u->interval = 1;
    if (period > ehci->periodic_size) {
      period = ehci->periodic_size;
      u->interval = static_cast<int>(period << 3);
    }
    qh->period = static_cast<u16>(period);
    return;
  }
  u32 hs = bus_usecs(USB_SPEED_HIGH, is_input, maxp);
  u32 fs_ns = static_cast<u32>(usb_calc_bus_time(dev->speed, is_input, 0, static_cast<int>(maxp)));
  qh->gap_uf = static_cast<u8>(1 + fs_ns / 125000);
  if (is_input) {
    qh->c_usecs = static_cast<u8>(hs + 1);
    qh->usecs = 1;
  } else {
    qh->usecs = static_cast<u8>(hs + 1);
    qh->c_usecs = 1;
  }
  u32 think = dev->tt ? dev->tt->think_time : 0;
  qh->tt_usecs = static_cast<u16>((think + fs_ns + 999) / 1000);
  qh->period = static_cast<u16>(interval > ehci->periodic_size ? ehci->periodic_size : interval);
}

}  // namespace

ehci_qh* qh_make(ehci_hcd* ehci, urb* u, gfp_t flags) {
  ehci_qh* qh = ehci_qh_alloc(ehci, flags);
  if (!qh) return nullptr;
  usb_device* dev = u->dev;
  u32 maxp = usb_endpoint_maxp(&u->ep->desc) & 0x7ff;
  u32 info1 = usb_pipedevice(u->pipe) | usb_pipeendpoint(u->pipe) << 8 | maxp << 16;
  u32 info2 = 1u << 30;  // one transaction per microframe
  qh->is_control = usb_pipecontrol(u->pipe);
  if (qh->is_control) info1 |= QH_DTC;
  switch (dev->speed) {
    case USB_SPEED_HIGH: info1 |= QH_HIGH_SPEED; break;
    case USB_SPEED_LOW: info1 |= QH_LOW_SPEED; [[fallthrough]];
    default:
      if (dev->speed == USB_SPEED_FULL) info1 |= QH_FULL_SPEED;
      if (qh->is_control) info1 |= QH_CONTROL_EP;
      if (dev->tt && dev->tt->hub) info2 |= static_cast<u32>(dev->tt->hub->devnum) << 16 | static_cast<u32>(dev->ttport) << 23;
      break;
  }
  if (usb_pipeint(u->pipe)) {
    qh->is_periodic = true;
    intr_qh_timing(ehci, qh, u);
    // Placement picks the microframes (start and completion masks).
    if (dev->speed == USB_SPEED_HIGH) info2 = (1u + ((usb_endpoint_maxp(&u->ep->desc) >> 11) & 3)) << 30;
  }
  qh->dev = dev;
  qh->hw->hw_info1 = info1;
  qh->hw->hw_info2 = info2;
  qh->ep = u->ep;
  return qh;
}

namespace {

ehci_urb_priv* head_of(ehci_qh* qh) {
  return list_empty(&qh->urbs) ? nullptr : list_entry(qh->urbs.next, ehci_urb_priv, node);
}

}  // namespace

// Points the overlay at the first unfinished descriptor of the head URB.
void qh_refresh(ehci_hcd*, ehci_qh* qh) {
  ehci_urb_priv* priv = head_of(qh);
  if (!priv) return;
  ehci_qtd* first = nullptr;
  list_head* pos;
  for (pos = priv->qtd_list.next; pos != &priv->qtd_list; pos = pos->next) {
    ehci_qtd* q = list_entry(pos, ehci_qtd, qtd_list);
    if (q->hw->hw_token & QTD_STS_ACTIVE) {
      first = q;
      break;
    }
  }
  if (!first) return;
  priv->started = true;
  ehci_qh_hw* hw = qh->hw;
  hw->hw_current = 0;
  hw->hw_alt_next = EHCI_LIST_END;
  hw->hw_token &= QTD_TOGGLE;  // keeps the bulk toggle, clears a halt
  __sync_synchronize();
  hw->hw_qtd_next = first->qtd_dma;
}

namespace {

void qh_link_async(ehci_hcd* ehci, ehci_qh* qh) {
  ehci_qh* head = ehci->async;
  qh_refresh(ehci, qh);
  qh->hw->hw_next = head->hw->hw_next;
  qh->qh_next = head->qh_next;
  __sync_synchronize();
  head->qh_next = qh;
  head->hw->hw_next = qh->qh_dma | Q_TYPE_QH;
  qh->qh_state = QH_STATE_LINKED;
  qh->xacterr_qtd = nullptr;
  // The first user turns the schedule on, or keeps it from being turned off.
  if (ehci->async_count++ == 0) {
    ehci_cancel_event(ehci, EV_DISABLE_ASYNC);
    ehci_poll_ASS(ehci);
    turn_on_io_watchdog(ehci);
  }
}

void start_iaa_cycle(ehci_hcd* ehci, bool nested);

// The QH leaves the ring at once, but the controller may hold a pointer to
// it (or to a QH after it) until a doorbell cycle has passed; it waits for
// two before it is idle.
void start_unlink_async(ehci_hcd* ehci, ehci_qh* qh) {
  if (qh->qh_state == QH_STATE_COMPLETING) qh->needs_rescan = true;
  if (qh->qh_state != QH_STATE_LINKED) return;
  ehci_qh* prev = ehci->async;
  while (prev->qh_next != qh) prev = prev->qh_next;
  prev->hw->hw_next = qh->hw->hw_next;
  prev->qh_next = qh->qh_next;
  if (ehci->qh_scan_next == qh) ehci->qh_scan_next = qh->qh_next;
  qh->qh_next = nullptr;
  qh->qh_state = QH_STATE_UNLINK_WAIT;
  list_add_tail(&qh->unlink_node, &ehci->async_unlink);
  __sync_synchronize();
  start_iaa_cycle(ehci, false);
}

// Rings the doorbell for the first waiting QH: one that waits for its
// first cycle only moves on to UNLINK and stays queued, one past its first
// cycle joins this one (async_iaa) and is finished when it ends. A
// controller that does not run lets go of everything at once; nested
// callers (end_unlink_async) finish those themselves.
void start_iaa_cycle(ehci_hcd* ehci, bool nested) {
  if (ehci->iaa_pending || ehci->async_unlinking) return;
  if (ehci->rh_state != 2) {
    while (!list_empty(&ehci->async_unlink)) list_move_tail(ehci->async_unlink.next, &ehci->async_iaa);
    if (!nested) end_unlink_async(ehci);
    return;
  }
  if (list_empty(&ehci->async_unlink)) return;
  ehci_qh* qh = list_entry(ehci->async_unlink.next, ehci_qh, unlink_node);
  if (qh->qh_state == QH_STATE_UNLINK_WAIT) qh->qh_state = QH_STATE_UNLINK;
  else list_move_tail(&qh->unlink_node, &ehci->async_iaa);
  ehci->iaa_pending = true;
  ehci_writel(ehci, ehci->command | CMD_IAAD, ehci_reg(ehci, EHCI_USBCMD));
  ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
  ehci_enable_event(ehci, EV_IAA_WATCHDOG, true);
}

}  // namespace

// The controller answers the doorbell within a microframe or two; after
// 10 ms its interrupt is taken as lost, and the cycle ends all the same so
// that no unlink waits for ever.
void ehci_iaa_watchdog(ehci_hcd* ehci) {
  if (ehci->rh_state != 2) return;
  u32 status = ehci_readl(ehci, ehci_reg(ehci, EHCI_USBSTS));
  u32 cmd = ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
  if ((status & STS_IAA) || !(cmd & CMD_IAAD)) ehci_writel(ehci, STS_IAA, ehci_reg(ehci, EHCI_USBSTS));
  ehci->iaa_pending = false;
  end_unlink_async(ehci);
}

namespace {

// A full- or low-speed control or bulk transfer that failed or was cut off
// in a hub's translator may have left the translator's buffer busy: the
// hub is asked to clear it, and the endpoint waits for that before it runs
// again (ehci_clear_tt_buffer_complete).
void ehci_clear_tt_buffer(ehci_hcd* ehci, ehci_qh* qh, urb* u) {
  usb_tt* tt = u->dev->tt;
  if (!tt || !tt->hub || usb_pipeint(u->pipe) || qh->clearing_tt || ehci->rh_state != 2) return;
  if (usb_hub_clear_tt_buffer(u) == 0) qh->clearing_tt = true;
}

}  // namespace

namespace {

// Gives an URB of qh back; the QH shows as completing while the lock is
// dropped. An idle QH drops an unlink asked for meanwhile: its callers
// walk it again at once.
void qh_urb_done(ehci_hcd* ehci, ehci_qh* qh, urb* u, int status) {
  u8 state = qh->qh_state;
  qh->qh_state = QH_STATE_COMPLETING;
  ehci_urb_done(ehci, u, status);
  qh->qh_state = state;
  if (state == QH_STATE_IDLE) qh->needs_rescan = false;
}

}  // namespace

namespace {

// A descriptor that halted because its error counter ran out on
// transaction errors (a noisy cable, a device that missed a packet) is
// set going again from where it stopped, up to QH_XACTERR_MAX times,
// while its QH is on the schedule and the URB is wanted; true when it was.
bool retry_xacterr(ehci_hcd* ehci, ehci_qh* qh, ehci_qtd* q, urb* u, u32 tok) {
  if (!(tok & QTD_STS_XACT) || QTD_CERR(tok) != 0) return false;
  if (u->unlinked || qh->qh_state != QH_STATE_LINKED || ehci->rh_state != 2) return false;
  if (qh->xacterr_qtd != q) {
    qh->xacterr_qtd = q;
    qh->xacterrs = 0;
  }
  if (qh->xacterrs >= QH_XACTERR_MAX) return false;
  ++qh->xacterrs;
  u32 again = (tok & ~(QTD_STS_HALT | QTD_STS_XACT)) | QTD_STS_ACTIVE | 3u << 10;
  q->hw->hw_token = again;
  __sync_synchronize();
  // The controller goes on from the overlay, where the descriptor stopped.
  if (qh->hw->hw_current == q->qtd_dma) qh->hw->hw_token = again;
  return true;
}

}  // namespace

// Gives back what the head URB finished; true when an URB went back (the
// lock was dropped meanwhile).
bool qh_completions(ehci_hcd* ehci, ehci_qh* qh) {
  ehci_urb_priv* priv = head_of(qh);
  if (!priv) return false;
  urb* u = priv->u;
  bool dead = ehci->rh_state != 2;
  // An URB that has not run waits for its turn, unless nothing runs any more.
  if (!priv->started && !u->unlinked && !dead) return false;
  // Unfinished descriptors end the URB only once the controller let go of
  // them: it is dead, or the cancelled URB's queue head is off the ring.
  bool stopped = dead || (u->unlinked && qh->qh_state == QH_STATE_IDLE);
  int status = -EINPROGRESS;
  bool done = false;
  u32 actual = 0;
  list_head* pos;
  for (pos = priv->qtd_list.next; pos != &priv->qtd_list; pos = pos->next) {
    ehci_qtd* q = list_entry(pos, ehci_qtd, qtd_list);
    u32 tok = q->hw->hw_token;
    if (tok & QTD_STS_ACTIVE) {
      if (stopped) {
        done = true;
        // The controller was in the middle of this descriptor when the
        // QH left the ring: the transaction it had started is abandoned.
        ehci_qh_hw* hw = qh->hw;
        if (!dead && (hw->hw_token & QTD_STS_ACTIVE) && hw->hw_current == q->qtd_dma) {
          hw->hw_token &= ~QTD_STS_ACTIVE;
          ehci_clear_tt_buffer(ehci, qh, u);
        }
      }
      break;
    }
    if ((tok & QTD_STS_HALT) && retry_xacterr(ehci, qh, q, u, tok)) return false;
    if (q->length) actual += q->length - QTD_LENGTH(tok);
    if (tok & QTD_STS_HALT) {
      status = status_of(tok);
      // A stall is the device's own answer; anything else may have left
      // the transfer in the translator.
      if (status != -EPIPE) ehci_clear_tt_buffer(ehci, qh, u);
      done = true;
      break;
    }
    bool is_status_stage = qh->is_control && q->qtd_list.next == &priv->qtd_list;
    if (QTD_PID(tok) == PID_CODE_IN && QTD_LENGTH(tok) && !qh->is_control) {
      done = true;  // a short read ends the transfer
      break;
    }
    if (q->qtd_list.next == &priv->qtd_list || is_status_stage) {
      done = true;
      status = 0;
      break;
    }
  }
  if (!done) return false;
  if (status == -EINPROGRESS) status = dead && !u->unlinked ? -ESHUTDOWN : 0;
  u->actual_length = actual;
  list_del_init(&priv->node);
  u->hcpriv = nullptr;
  qh->xacterr_qtd = nullptr;
  free_urb_priv(ehci, priv);
  // A halted queue head must not run on into the next URB by itself.
  if (status && qh->qh_state == QH_STATE_LINKED) qh->hw->hw_qtd_next = qh->dummy->qtd_dma;
  qh_urb_done(ehci, qh, u, status);
  return true;
}

void qh_giveback_unlinked(ehci_hcd* ehci, ehci_qh* qh) {
  list_head* pos = qh->urbs.next;
  while (pos != &qh->urbs) {
    ehci_urb_priv* priv = list_entry(pos, ehci_urb_priv, node);
    pos = pos->next;
    if (priv->u->unlinked) {
      urb* u = priv->u;
      list_del_init(&priv->node);
      u->hcpriv = nullptr;
      free_urb_priv(ehci, priv);
      qh_urb_done(ehci, qh, u, 0);
      pos = qh->urbs.next;
    }
  }
}

ehci_qh* ehci_qh_alloc(ehci_hcd* ehci, gfp_t flags) {
  auto* qh = static_cast<ehci_qh*>(kzalloc(sizeof(ehci_qh), flags));
  if (!qh) return nullptr;
  dma_addr_t dma;
  qh->hw = static_cast<ehci_qh_hw*>(dma_pool_alloc(ehci->qh_pool, flags, &dma));
  if (!qh->hw) {
    kfree(qh);
    return nullptr;
  }
  memset(qh->hw, 0, sizeof(ehci_qh_hw));
  qh->qh_dma = dma;
  INIT_LIST_HEAD(&qh->urbs);
  INIT_LIST_HEAD(&qh->unlink_node);
  INIT_LIST_HEAD(&qh->intr_node);
  qh->dummy = ehci_qtd_alloc(ehci, flags);
  if (!qh->dummy) {
    dma_pool_free(ehci->qh_pool, qh->hw, qh->qh_dma);
    kfree(qh);
    return nullptr;
  }
  qh->hw->hw_qtd_next = qh->dummy->qtd_dma;
  qh->hw->hw_alt_next = EHCI_LIST_END;
  return qh;
}

void qh_destroy(ehci_hcd* ehci, ehci_qh* qh) {
  ehci_qtd_free(ehci, qh->dummy);
  dma_pool_free(ehci->qh_pool, qh->hw, qh->qh_dma);
  kfree(qh);
}

namespace {

void start_unlink(ehci_hcd* ehci, ehci_qh* qh) {
  if (qh->is_periodic) start_unlink_intr(ehci, qh);
  else start_unlink_async(ehci, qh);
}

}  // namespace

// A QH that this scan empties stays linked, stamped with the reaping
// cycle: it is reaped only once it has stayed empty for a whole period.
// Completions drop the lock; qh_scan_next keeps the walk on the ring.
void scan_async(ehci_hcd* ehci) {
  bool empty_seen = false;
  ehci->qh_scan_next = ehci->async->qh_next;
  while (ehci_qh* qh = ehci->qh_scan_next) {
    ehci->qh_scan_next = qh->qh_next;
    while (qh->qh_state == QH_STATE_LINKED && qh_completions(ehci, qh))
      if (list_empty(&qh->urbs)) qh->unlink_cycle = ehci->async_unlink_cycle;
    if (qh->needs_rescan) {
      // An unlink was asked for while an URB went back.
      qh->needs_rescan = false;
      start_unlink_async(ehci, qh);
    }
    if (qh->qh_state != QH_STATE_LINKED) continue;
    if (list_empty(&qh->urbs)) {
      empty_seen = true;
      continue;
    }
    ehci_urb_priv* head = head_of(qh);
    if (!head->started && !qh->clearing_tt) qh_refresh(ehci, qh);
  }
  if (empty_seen && ehci->rh_state == 2 && !(ehci->enabled_hrtimer_events & (1u << EV_ASYNC_UNLINKS))) {
    ehci_enable_event(ehci, EV_ASYNC_UNLINKS, true);
    ++ehci->async_unlink_cycle;
  }
}

void unlink_empty_async(ehci_hcd* ehci) {
  u32 empty = 0;
  ehci_qh* victim = nullptr;
  for (ehci_qh* qh = ehci->async->qh_next; qh; qh = qh->qh_next) {
    if (!list_empty(&qh->urbs) || qh->qh_state != QH_STATE_LINKED) continue;
    ++empty;
    if (qh->unlink_cycle != ehci->async_unlink_cycle) victim = qh;
  }
  // One at a time, and not while a doorbell cycle runs or waits.
  if (victim && !ehci->iaa_pending && list_empty(&ehci->async_unlink) && list_empty(&ehci->async_iaa)) {
    start_unlink_async(ehci, victim);
    --empty;
  }
  if (empty && ehci->rh_state == 2) {
    ehci_enable_event(ehci, EV_ASYNC_UNLINKS, true);
    ++ehci->async_unlink_cycle;
  }
}

// A doorbell cycle has ended (its interrupt, its watchdog, or a controller
// that stopped): the QHs of the cycle are idle now, and the next waiting
// QH gets its cycle.
void end_unlink_async(ehci_hcd* ehci) {
  ehci->iaa_pending = false;
  // Another CPU is finishing a cycle: it starts the next one when done.
  if (ehci->async_unlinking) return;
  // A controller that does not run has let go of everything.
  if (ehci->rh_state != 2) start_iaa_cycle(ehci, true);
  for (;;) {
    ehci->async_unlinking = true;
    // This cycle's queue heads, apart: givebacks drop the lock.
    list_head cycle;
    INIT_LIST_HEAD(&cycle);
    list_splice_init(&ehci->async_iaa, &cycle);
    while (!list_empty(&cycle)) {
      ehci_qh* qh = list_entry(cycle.next, ehci_qh, unlink_node);
      list_del_init(&qh->unlink_node);
      qh->qh_state = QH_STATE_IDLE;
      qh->qh_next = nullptr;
      // Off the ring for good: the last one lets the schedule turn off.
      // A QH still on the ring or waiting to leave it would then be
      // counted nowhere: its transfers would stall with the schedule off.
      if (--ehci->async_count == 0) {
        WARN_ON(ehci->async->qh_next || !list_empty(&ehci->async_unlink));
        ehci_poll_ASS(ehci);
      }
      while (qh_completions(ehci, qh)) {
      }
      // Give back what was cancelled before it ran.
      qh_giveback_unlinked(ehci, qh);
      if (!list_empty(&qh->urbs) && ehci->rh_state == 2 && qh->qh_state == QH_STATE_IDLE && !qh->clearing_tt)
        qh_link_async(ehci, qh);
    }
    ehci->async_unlinking = false;
    if (list_empty(&ehci->async_unlink)) return;
    start_iaa_cycle(ehci, true);
    if (ehci->rh_state == 2) return;
  }
}

int ehci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  if (usb_pipeisoc(u->pipe)) return ehci_iso_enqueue(ehci, u, mem_flags);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  if (ehci->rh_state != 2) {
    spin_unlock_irqrestore(&ehci->lock, flags);
    return -ESHUTDOWN;
  }
  auto* qh = static_cast<ehci_qh*>(u->ep->hcpriv);
  if (!qh) {
    qh = qh_make(ehci, u, GFP_ATOMIC);
    if (!qh) {
      spin_unlock_irqrestore(&ehci->lock, flags);
      return -ENOMEM;
    }
    u->ep->hcpriv = qh;
  }
  // The address may have changed since the queue head was made.
  qh->hw->hw_info1 = (qh->hw->hw_info1 & ~0x7fu) | usb_pipedevice(u->pipe);
  ehci_urb_priv* priv = qh_urb_transaction(ehci, u, qh, GFP_ATOMIC);
  if (!priv) {
    spin_unlock_irqrestore(&ehci->lock, flags);
    return -ENOMEM;
  }
  int rc = usb_hcd_link_urb_to_ep(hcd, u);
  if (rc) {
    free_urb_priv(ehci, priv);
    spin_unlock_irqrestore(&ehci->lock, flags);
    return rc;
  }
  u->hcpriv = priv;
  bool first = list_empty(&qh->urbs);
  list_add_tail(&priv->node, &qh->urbs);
  if (qh->qh_state == QH_STATE_IDLE) {
    if (!qh->is_periodic) {
      if (!qh->clearing_tt) qh_link_async(ehci, qh);
    } else if ((rc = qh_schedule(ehci, qh)) != 0) {
      list_del_init(&priv->node);
      u->hcpriv = nullptr;
      free_urb_priv(ehci, priv);
      usb_hcd_unlink_urb_from_ep(hcd, u);
      spin_unlock_irqrestore(&ehci->lock, flags);
      return rc;
    }
  } else if (qh->qh_state == QH_STATE_LINKED && first && !qh->clearing_tt) {
    qh_refresh(ehci, qh);
  }
  spin_unlock_irqrestore(&ehci->lock, flags);
  return 0;
}

int ehci_urb_dequeue(usb_hcd* hcd, urb* u, int status) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  int rc = usb_hcd_check_unlink_urb(hcd, u, status);
  // An isochronous URB is not cut short: it finishes in its frames.
  if (rc == 0 && !usb_pipeisoc(u->pipe)) {
    auto* qh = static_cast<ehci_qh*>(u->ep->hcpriv);
    auto* priv = static_cast<ehci_urb_priv*>(u->hcpriv);
    if (priv && !priv->started) {
      list_del_init(&priv->node);
      u->hcpriv = nullptr;
      free_urb_priv(ehci, priv);
      ehci_urb_done(ehci, u, status);
    } else if (qh && (qh->qh_state == QH_STATE_LINKED || qh->qh_state == QH_STATE_COMPLETING)) {
      start_unlink(ehci, qh);
    } else if (qh && qh->qh_state == QH_STATE_IDLE) {
      while (qh_completions(ehci, qh)) {
      }
      // URBs queued while one went back wait for the QH to be linked.
      if (qh->qh_state == QH_STATE_IDLE && !list_empty(&qh->urbs) && ehci->rh_state == 2 && !qh->clearing_tt) {
        if (!qh->is_periodic) qh_link_async(ehci, qh);
        else qh_schedule(ehci, qh);
      }
    }
  }
  spin_unlock_irqrestore(&ehci->lock, flags);
  return rc;
}

void ehci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  for (int tries = 0; tries < 1000; ++tries) {
    u32 flags = spin_lock_irqsave(&ehci->lock);
    if (ep_has_iso_stream(ep)) {
      // Nothing runs any more: what is left in the schedule is collected.
      if (ehci->rh_state != 2 && ehci->isoc_count) scan_isoc(ehci);
      bool released = iso_stream_release(ehci, ep);
      spin_unlock_irqrestore(&ehci->lock, flags);
      if (released) return;
      msleep(1);
      continue;
    }
    auto* qh = static_cast<ehci_qh*>(ep->hcpriv);
    if (!qh) {
      spin_unlock_irqrestore(&ehci->lock, flags);
      return;
    }
    if (ehci->rh_state != 2 && qh->qh_state != QH_STATE_IDLE && qh->qh_state != QH_STATE_COMPLETING) {
      // Nothing runs any more: the unlink is over.
      if (qh->qh_state == QH_STATE_UNLINK || qh->qh_state == QH_STATE_UNLINK_WAIT) {
        list_del_init(&qh->unlink_node);
        if (!qh->is_periodic) {
          --ehci->async_count;
        } else {
          --ehci->intr_count;
          ehci_periodic_put(ehci);
        }
      } else {
        start_unlink(ehci, qh);
      }
      list_del_init(&qh->unlink_node);
      qh->qh_state = QH_STATE_IDLE;
    }
    if (qh->qh_state == QH_STATE_IDLE) {
      while (qh_completions(ehci, qh)) {
      }
      // The hub's clear names this endpoint until it completes.
      if (list_empty(&qh->urbs) && !qh->clearing_tt) {
        ep->hcpriv = nullptr;
        qh_destroy(ehci, qh);
        spin_unlock_irqrestore(&ehci->lock, flags);
        return;
      }
    } else if (qh->qh_state == QH_STATE_LINKED && list_empty(&qh->urbs)) {
      start_unlink(ehci, qh);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    msleep(1);
  }
  dev_err(hcd->self.controller, "ep %02x: can't release its queue head\n", ep->desc.bEndpointAddress);
}

void ehci_endpoint_reset(usb_hcd* hcd, usb_host_endpoint* ep) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  auto* qh = ep_has_iso_stream(ep) ? nullptr : static_cast<ehci_qh*>(ep->hcpriv);
  if (qh && list_empty(&qh->urbs)) qh->hw->hw_token &= ~QTD_TOGGLE;
  spin_unlock_irqrestore(&ehci->lock, flags);
}

// The hub has cleared (or could not clear) the translator's buffer: the
// endpoint's waiting URBs run again.
void ehci_clear_tt_buffer_complete(usb_hcd* hcd, usb_host_endpoint* ep) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  auto* qh = ep_has_iso_stream(ep) ? nullptr : static_cast<ehci_qh*>(ep->hcpriv);
  if (qh) {
    qh->clearing_tt = false;
    ehci_urb_priv* head = head_of(qh);
    if (head && ehci->rh_state == 2) {
      if (qh->qh_state == QH_STATE_IDLE) qh_link_async(ehci, qh);
      else if (qh->qh_state == QH_STATE_LINKED && !head->started) qh_refresh(ehci, qh);
    }
  }
  spin_unlock_irqrestore(&ehci->lock, flags);
}

}  // namespace zelvo
