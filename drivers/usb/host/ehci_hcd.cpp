// The EHCI controller core: reset, start, stop and shutdown, the interrupt
// and the schedule scan. Delayed work runs on the event timer
// (ehci_timer.cpp).
#include <asm/bitops.h>
#include <zelvo/delay.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ehci.h"

namespace zelvo {

extern rw_semaphore ehci_cf_port_reset_rwsem;

int handshake(ehci_hcd* ehci, void __iomem* ptr, u32 mask, u32 done, int usec) {
  do {
    u32 result = ehci_readl(ehci, ptr);
    if (result == ~0u) return -ENODEV;
    if ((result & mask) == done) return 0;
    udelay(1);
  } while (--usec > 0);
  return -ETIMEDOUT;
}

int ehci_halt(ehci_hcd* ehci) {
  u32 flags = spin_lock_irqsave(&ehci->lock);
  ehci_writel(ehci, 0, ehci_reg(ehci, EHCI_USBINTR));
  ehci->command &= ~CMD_RUN;
  u32 temp = ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
  temp &= ~(CMD_RUN | CMD_IAAD);
  ehci_writel(ehci, temp, ehci_reg(ehci, EHCI_USBCMD));
  spin_unlock_irqrestore(&ehci->lock, flags);
  // A handler already running on another CPU finishes before the halt is
  // awaited, so none works on the schedules of a stopping controller.
  usb_hcd* hcd = ehci_to_hcd(ehci);
  if (hcd->irq) synchronize_irq(hcd->irq);
  return handshake(ehci, ehci_reg(ehci, EHCI_USBSTS), STS_HALT, STS_HALT, 16 * 125);
}

int ehci_reset(ehci_hcd* ehci) {
  u32 command = ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
  command |= CMD_RESET;
  ehci_writel(ehci, command, ehci_reg(ehci, EHCI_USBCMD));
  ehci->rh_state = 0;
  int retval = handshake(ehci, ehci_reg(ehci, EHCI_USBCMD), CMD_RESET, 0, 250 * 1000);
  // The reset left every port running: nothing is suspended or resuming.
  if (retval == 0) ehci->port_c_suspend = ehci->suspended_ports = ehci->resuming_ports = 0;
  return retval;
}

static void ehci_mem_cleanup(ehci_hcd* ehci) {
  usb_hcd* hcd = ehci_to_hcd(ehci);
  if (ehci->async) qh_destroy(ehci, ehci->async);
  ehci->async = nullptr;
  if (ehci->periodic) dma_free_coherent(hcd->self.controller, ehci->periodic_size * 4, ehci->periodic, ehci->periodic_dma);
  ehci->periodic = nullptr;
  kfree(ehci->pshadow);
  ehci->pshadow = nullptr;
  // Nothing runs any more: cached descriptors go at once.
  ehci->last_itd_to_free = nullptr;
  ehci->last_sitd_to_free = nullptr;
  if (ehci->itd_pool && ehci->sitd_pool) end_free_itds(ehci);
  if (ehci->itd_pool) dma_pool_destroy(ehci->itd_pool);
  if (ehci->sitd_pool) dma_pool_destroy(ehci->sitd_pool);
  ehci->itd_pool = ehci->sitd_pool = nullptr;
  if (ehci->qtd_pool) dma_pool_destroy(ehci->qtd_pool);
  if (ehci->qh_pool) dma_pool_destroy(ehci->qh_pool);
  ehci->qtd_pool = ehci->qh_pool = nullptr;
}

int ehci_init(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  spin_lock_init(&ehci->lock);
  INIT_LIST_HEAD(&ehci->async_unlink);
  INIT_LIST_HEAD(&ehci->async_iaa);
  INIT_LIST_HEAD(&ehci->intr_qh_list);
  INIT_LIST_HEAD(&ehci->intr_unlink);
  INIT_LIST_HEAD(&ehci->cached_itd_list);
  INIT_LIST_HEAD(&ehci->cached_sitd_list);
  // Queued transfers are scanned now and then even without an interrupt.
  ehci->need_io_watchdog = true;
  ehci_hrtimer_init(ehci);
  u32 hcc_params = ehci_readl(ehci, static_cast<u8 __iomem*>(ehci->caps) + 8);
  ehci->uframe_periodic_max = 100;
  ehci->periodic_size = (hcc_params & 2) ? 512 : 1024;
  // The isochronous scheduling threshold: a whole frame, or 2 + the
  // microframes the controller may cache ahead.
  ehci->i_thresh = (hcc_params & (1u << 7)) ? 0 : 2 + ((hcc_params >> 4) & 7);
  device* dev = hcd->self.controller;
  ehci->qtd_pool = dma_pool_create("ehci_qtd", dev, 96, 32, 4096);
  ehci->qh_pool = dma_pool_create("ehci_qh", dev, 96, 32, 4096);
  ehci->itd_pool = dma_pool_create("ehci_itd", dev, sizeof(ehci_itd), 32, 4096);
  ehci->sitd_pool = dma_pool_create("ehci_sitd", dev, sizeof(ehci_sitd), 32, 4096);
  if (ehci->qtd_pool && ehci->qh_pool && ehci->itd_pool && ehci->sitd_pool) ehci->async = ehci_qh_alloc(ehci, GFP_KERNEL);
  if (ehci->async)
    ehci->periodic = static_cast<u32*>(dma_alloc_coherent(dev, ehci->periodic_size * 4, &ehci->periodic_dma, GFP_KERNEL));
  if (ehci->periodic)
    ehci->pshadow = static_cast<ehci_shadow*>(kzalloc(ehci->periodic_size * sizeof(ehci_shadow), GFP_KERNEL));
  if (!ehci->pshadow) {
    ehci_mem_cleanup(ehci);
    return -ENOMEM;
  }
  for (u32 i = 0; i < ehci->periodic_size; ++i) ehci->periodic[i] = EHCI_LIST_END;
  // The head of the reclamation list links to itself and never runs.
  ehci_qh_hw* hw = ehci->async->hw;
  hw->hw_next = ehci->async->qh_dma | Q_TYPE_QH;
  hw->hw_info1 = QH_HEAD;
  hw->hw_token = QTD_STS_HALT;
  hw->hw_qtd_next = EHCI_LIST_END;
  hw->hw_alt_next = ehci->async->dummy->qtd_dma;
  ehci->async->qh_state = QH_STATE_LINKED;
  ehci->async->qh_next = nullptr;
  ehci->command = 1u << 16;  // one microframe between interrupts
  if (hcc_params & (1u << 18)) {
    ehci->has_ppcd = true;
    ehci->command |= CMD_PPCEE;
  }
  if (hcc_params & 2) ehci->command = (ehci->command & ~(3u << 2)) | (1u << 2);
  hcd->self.sg_tablesize = ~0u;
  return 0;
}

int ehci_run(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  hcd->uses_new_polling = true;
  set_bit(HCD_FLAG_POLL_RH, &hcd->flags);
  ehci_writel(ehci, ehci->periodic_dma, ehci_reg(ehci, EHCI_PERIODICLISTBASE));
  ehci_writel(ehci, ehci->async->qh_dma, ehci_reg(ehci, EHCI_ASYNCLISTADDR));
  ehci->command &= ~(CMD_LRESET | CMD_IAAD | CMD_PSE | CMD_ASE | CMD_RESET);
  ehci->command |= CMD_RUN;
  ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
  down_write(&ehci_cf_port_reset_rwsem);
  ehci->rh_state = 2;
  ehci_writel(ehci, 1, ehci_reg(ehci, EHCI_CONFIGFLAG));
  ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
  msleep(5);
  up_write(&ehci_cf_port_reset_rwsem);
  u32 hcc_version = ehci_readl(ehci, ehci->caps) >> 16;
  dev_info(hcd->self.controller, "USB %x.%x started, EHCI %x.%02x%s\n", ehci->sbrn >> 4, ehci->sbrn & 0x0f,
           hcc_version >> 8, hcc_version & 0xff, ehci->ignore_oc ? ", overcurrent ignored" : "");
  ehci_writel(ehci, INTR_MASK, ehci_reg(ehci, EHCI_USBINTR));
  if (device_create_file(hcd->self.controller, &ehci_dev_attr_companion) == 0)
    device_create_file(hcd->self.controller, &ehci_dev_attr_uframe_periodic_max);
  return 0;
}

static void ehci_silence_controller(ehci_hcd* ehci) {
  ehci_halt(ehci);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  ehci->rh_state = 0;
  for (int port = static_cast<int>(HCS_N_PORTS(ehci->hcs_params)); port-- > 0;)
    ehci_writel(ehci, PORT_RWC_BITS, ehci_reg(ehci, EHCI_PORTSC + 4 * static_cast<u32>(port)));
  ehci_writel(ehci, 0, ehci_reg(ehci, EHCI_CONFIGFLAG));
  ehci_readl(ehci, ehci_reg(ehci, EHCI_CONFIGFLAG));
  spin_unlock_irqrestore(&ehci->lock, flags);
}

// A schedule that is being turned on or off finishes doing so first, so
// that the controller is not halted half-way through; then both stop.
void ehci_quiesce(ehci_hcd* ehci) {
  if (ehci->rh_state != 2) return;
  void __iomem* status = ehci_reg(ehci, EHCI_USBSTS);
  u32 wanted = (ehci->command << 10) & (STS_ASS | STS_PSS);
  handshake(ehci, status, STS_ASS | STS_PSS, wanted, 2000);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  ehci->command &= ~(CMD_ASE | CMD_PSE);
  ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
  spin_unlock_irqrestore(&ehci->lock, flags);
  handshake(ehci, status, STS_ASS | STS_PSS, 0, 2000);
}

void ehci_stop(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  ehci->enabled_hrtimer_events = 0;
  spin_unlock_irqrestore(&ehci->lock, flags);
  ehci_quiesce(ehci);
  ehci_silence_controller(ehci);
  ehci_reset(ehci);
  hrtimer_cancel(&ehci->timer);
  device_remove_file(hcd->self.controller, &ehci_dev_attr_companion);
  device_remove_file(hcd->self.controller, &ehci_dev_attr_uframe_periodic_max);
  flags = spin_lock_irqsave(&ehci->lock);
  // Whatever is still queued is finished now that nothing runs.
  ehci_work(ehci);
  end_unlink_async(ehci);
  ehci_handle_intr_unlinks(ehci);
  ehci->enabled_hrtimer_events = 0;
  spin_unlock_irqrestore(&ehci->lock, flags);
  // Nothing arms an event once the controller is halted; this is for one
  // armed meanwhile by a callback that was running.
  hrtimer_cancel(&ehci->timer);
  ehci_mem_cleanup(ehci);
}

int ehci_setup(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  ehci->regs = static_cast<u8 __iomem*>(ehci->caps) + (ehci_readl(ehci, ehci->caps) & 0xff);
  ehci->hcs_params = ehci_readl(ehci, static_cast<u8 __iomem*>(ehci->caps) + 4);
  ehci->sbrn = 0x20;
  int retval = ehci_init(hcd);
  if (retval) return retval;
  retval = ehci_halt(ehci);
  if (retval) return retval;
  ehci_reset(ehci);
  return 0;
}

void ehci_init_driver(hc_driver* drv, const ehci_driver_overrides* over) {
  *drv = hc_driver{};
  drv->description = "ehci_hcd";
  drv->product_desc = "EHCI Host Controller";
  drv->hcd_priv_size = EHCI_PRIV_SIZE + (over ? over->extra_priv_size : 0);
  drv->irq = ehci_irq;
  drv->flags = HCD_MEMORY | HCD_USB2;
  drv->reset = over && over->reset ? over->reset : ehci_setup;
  drv->start = ehci_run;
  drv->stop = ehci_stop;
  drv->shutdown = ehci_shutdown;
  drv->get_frame_number = ehci_get_frame;
  drv->urb_enqueue = ehci_urb_enqueue;
  drv->urb_dequeue = ehci_urb_dequeue;
  drv->endpoint_disable = ehci_endpoint_disable;
  drv->endpoint_reset = ehci_endpoint_reset;
  drv->hub_status_data = ehci_hub_status_data;
  drv->hub_control = ehci_hub_control;
  drv->relinquish_port = ehci_relinquish_port;
  drv->port_handed_over = ehci_port_handed_over;
  drv->clear_tt_buffer_complete = ehci_clear_tt_buffer_complete;
}

void ehci_shutdown(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  ehci->shutdown = true;
  ehci->rh_state = 3;
  ehci->enabled_hrtimer_events = 0;
  spin_unlock_irqrestore(&ehci->lock, flags);
  ehci_silence_controller(ehci);
  hrtimer_cancel(&ehci->timer);
}

int ehci_get_frame(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  return static_cast<int>((ehci_readl(ehci, ehci_reg(ehci, EHCI_FRINDEX)) >> 3) % ehci->periodic_size);
}

void ehci_urb_done(ehci_hcd* ehci, urb* u, int status) {
  usb_hcd* hcd = ehci_to_hcd(ehci);
  if (!u->unlinked && (status == -EINPROGRESS || status == -EREMOTEIO)) status = 0;
  usb_hcd_unlink_urb_from_ep(hcd, u);
  spin_unlock(&ehci->lock);
  usb_hcd_giveback_urb(hcd, u, status);
  spin_lock(&ehci->lock);
}

void ehci_work(ehci_hcd* ehci) {
  if (ehci->scanning) {
    ehci->need_rescan = true;
    return;
  }
  ehci->scanning = true;
  do {
    ehci->need_rescan = false;
    scan_async(ehci);
    scan_intr(ehci);
    if (ehci->isoc_count) scan_isoc(ehci);
  } while (ehci->need_rescan);
  ehci->scanning = false;
  turn_on_io_watchdog(ehci);
}

irqreturn_t ehci_irq(usb_hcd* hcd) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  u32 status = ehci_readl(ehci, ehci_reg(ehci, EHCI_USBSTS));
  bool bh = false, pcd = false;
  u32 masked;
  if (status == ~0u) goto dead;
  masked = status & INTR_MASK;
  if (!masked || ehci->rh_state == 0) {
    spin_unlock_irqrestore(&ehci->lock, flags);
    return IRQ_NONE;
  }
  ehci_writel(ehci, masked, ehci_reg(ehci, EHCI_USBSTS));
  if (masked & (STS_INT | STS_ERR)) bh = true;
  if (masked & STS_IAA) {
    // The doorbell was answered: its watchdog is not needed. Should the
    // timer be set for it, the next event armed restarts the timer.
    ehci_cancel_event(ehci, EV_IAA_WATCHDOG);
    if (ehci->next_hrtimer_event == EV_IAA_WATCHDOG) ++ehci->next_hrtimer_event;
    ehci->iaa_pending = false;
    end_unlink_async(ehci);
  }
  if (masked & STS_PCD) {
    pcd = true;
    ehci_check_remote_wakeup(ehci);
  }
  if (masked & STS_FATAL) {
    dev_err(hcd->self.controller, "fatal error\n");
    goto dead;
  }
  if (bh) ehci_work(ehci);
  spin_unlock_irqrestore(&ehci->lock, flags);
  if (pcd) usb_hcd_poll_rh_status(hcd);
  return IRQ_HANDLED;
dead:
  usb_hc_died(hcd);
  ehci->shutdown = true;
  ehci->rh_state = 3;
  ehci->command &= ~(CMD_RUN | CMD_ASE | CMD_PSE);
  ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
  ehci_writel(ehci, 0, ehci_reg(ehci, EHCI_USBINTR));
  ehci_handle_controller_death(ehci);
  spin_unlock_irqrestore(&ehci->lock, flags);
  return IRQ_HANDLED;
}

}  // namespace zelvo
