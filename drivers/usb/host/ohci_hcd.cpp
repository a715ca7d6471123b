// The OHCI companion controller: taking it from firmware, bring-up, stop
// and shutdown, the interrupt, and the root hub that the hub driver drives.
// The SoC's glue (the "ohci-srvt" platform driver) sits at the end.
#include <zelvo/delay.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/platform_device.h>
#include <zelvo/string.h>
#include <asm/dma-coherent.h>
#include <asm/irqflags.h>

#include "ohci.h"

namespace zelvo {

namespace {

bool no_handshake;
bool distrust_firmware = true;
module_param_named_full("ohci_srvt.no_handshake", no_handshake, no_handshake, bool, 0);
module_param_named_full("ohci_srvt.distrust_firmware", distrust_firmware, distrust_firmware, bool, 0);

device* ohci_dev(ohci_hcd* ohci) { return ohci_to_hcd(ohci)->self.controller; }

// Resets the bus, keeping only the remote wake-up connection.
void reset_bus_state(ohci_hcd* ohci) {
  ohci->hc_control = ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC;
  ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
}

}  // namespace

int ohci_init(ohci_hcd* ohci) {
  usb_hcd* hcd = ohci_to_hcd(ohci);
  ohci->rh_state = OHCI_RH_HALTED;
  ohci->regs = hcd->regs;
  if (!no_handshake && (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR)) {
    // Firmware owns the controller: ask for it.
    ohci_writel(ohci, OHCI_INTR_OC, OHCI_INTRENABLE);
    ohci_writel(ohci, OHCI_OCR, OHCI_CMDSTATUS);
    int tries = 500;
    while (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_IR) {
      if (--tries < 0) {
        dev_err(ohci_dev(ohci), "USB HC takeover failed!  (BIOS/SMM bug)\n");
        return -EBUSY;
      }
      msleep(10);
    }
    reset_bus_state(ohci);
  }
  ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
  if (ohci_readl(ohci, OHCI_CONTROL) & OHCI_CTRL_RWC) ohci->hc_control |= OHCI_CTRL_RWC;
  if (ohci->num_ports == 0) {
    u32 a = ohci_readl(ohci, OHCI_RH_A);
    if (a == ~0u) {
      ohci->rh_state = OHCI_RH_HALTED;
      ohci->num_ports = 255;
    } else {
      ohci->num_ports = static_cast<int>(a & RH_A_NDP);
    }
  }
  if (ohci->hcca) return 0;
  ohci->hcca = static_cast<ohci_hcca*>(dma_alloc_coherent(hcd->self.controller, sizeof(ohci_hcca), &ohci->hcca_dma,
                                                          GFP_KERNEL));
  if (!ohci->hcca) return -ENOMEM;
  ohci->td_cache = dma_pool_create("ohci_td", hcd->self.controller, 64, 32, 0);
  ohci->ed_cache = ohci->td_cache ? dma_pool_create("ohci_ed", hcd->self.controller, 64, 16, 0) : nullptr;
  if (!ohci->ed_cache) {
    ohci_stop(hcd);
    return -ENOMEM;
  }
  return 0;
}

namespace {

void ohci_reset_common(ohci_hcd* ohci) {
  ohci->next_statechange = jiffies;
  spin_lock_init(&ohci->lock);
  INIT_LIST_HEAD(&ohci->pending);
}

int ohci_srvt_reset(usb_hcd* hcd) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  ohci->flags |= OHCI_QUIRK_BE_MMIO;
  ohci_reset_common(ohci);
  distrust_firmware = false;
  return ohci_init(ohci);
}

// Brings the controller to the operational state with its schedules empty.
int ohci_run(ohci_hcd* ohci) {
  usb_hcd* hcd = ohci_to_hcd(ohci);
  ohci->rh_state = OHCI_RH_HALTED;
  if (!ohci->fminterval) {
    u32 fi = ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3fff;
    ohci->fminterval = fi | (((6 * (fi - 210)) / 7) & 0x7fff) << 16;
  }
  u32 wait;
  switch (ohci->hc_control & OHCI_CTRL_HCFS) {
    case OHCI_USB_OPER: wait = 0; break;
    case OHCI_USB_SUSPEND:
    case OHCI_USB_RESUME:
      ohci->hc_control &= OHCI_CTRL_RWC;
      ohci->hc_control |= OHCI_USB_RESUME;
      wait = 10;
      break;
    default:
      ohci->hc_control &= OHCI_CTRL_RWC;
      ohci->hc_control |= OHCI_USB_RESET;
      wait = 50;
  }
  ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
  ohci_readl(ohci, OHCI_CONTROL);
  msleep(wait);
  memset(ohci->hcca, 0, sizeof(ohci_hcca));
  bool retried = false;
  u32 flags;
retry:
  flags = spin_lock_irqsave(&ohci->lock);
  ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
  for (int temp = 30; ohci_readl(ohci, OHCI_CMDSTATUS) & OHCI_HCR;) {
    if (--temp == 0) {
      spin_unlock_irqrestore(&ohci->lock, flags);
      dev_err(hcd->self.controller, "USB HC reset timed out!\n");
      return -ETIMEDOUT;
    }
    udelay(1);
  }
  if (ohci->flags & OHCI_QUIRK_INITRESET) {
    ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
    ohci_readl(ohci, OHCI_CONTROL);
  }
  ohci_writel(ohci, 0, OHCI_ED_CONTROLHEAD);
  ohci_writel(ohci, 0, OHCI_ED_BULKHEAD);
  ohci_writel(ohci, ohci->hcca_dma, OHCI_HCCA);
  u32 fi = ohci->fminterval & 0x3fff;
  ohci_writel(ohci, ((ohci_readl(ohci, OHCI_FMINTERVAL) & (1u << 31)) ^ (1u << 31)) | ohci->fminterval,
              OHCI_FMINTERVAL);
  ohci_writel(ohci, (9 * fi) / 10, OHCI_PERIODICSTART);
  if ((ohci_readl(ohci, OHCI_FMINTERVAL) & 0x3fff0000) == 0 || !ohci_readl(ohci, OHCI_PERIODICSTART)) {
    if (!retried) {
      ohci->flags |= OHCI_QUIRK_INITRESET;
      retried = true;
      spin_unlock_irqrestore(&ohci->lock, flags);
      goto retry;
    }
    spin_unlock_irqrestore(&ohci->lock, flags);
    dev_err(hcd->self.controller, "init err (%08x %04x)\n", ohci_readl(ohci, OHCI_FMINTERVAL),
            ohci_readl(ohci, OHCI_PERIODICSTART));
    return -EOVERFLOW;
  }
  hcd->uses_new_polling = true;
  hcd->flags |= 1u << HCD_FLAG_POLL_RH;
  ohci->hc_control &= OHCI_CTRL_RWC;
  ohci->hc_control |= OHCI_CTRL_CBSR | OHCI_USB_OPER;
  ohci_writel(ohci, ohci->hc_control, OHCI_CONTROL);
  ohci->rh_state = OHCI_RH_RUNNING;
  ohci_writel(ohci, RH_HS_DRWE, OHCI_RH_STATUS);
  ohci_writel(ohci, ~0u, OHCI_INTRSTATUS);
  ohci_writel(ohci, OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH, OHCI_INTRENABLE);
  u32 val = ohci_readl(ohci, OHCI_RH_A) & ~(RH_A_PSM | RH_A_OCPM);
  ohci_writel(ohci, RH_HS_LPSC, OHCI_RH_STATUS);
  ohci_writel(ohci, (val & RH_A_NPS) ? 0 : 0xffff0000u, OHCI_RH_B);
  ohci_readl(ohci, OHCI_CONTROL);
  ohci->next_statechange = jiffies + msecs_to_jiffies(300);
  spin_unlock_irqrestore(&ohci->lock, flags);
  msleep((val >> 23) & 0x1fe);
  hcd->state = HC_STATE_RUNNING;
  return 0;
}

int ohci_srvt_start(usb_hcd* hcd) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
  msleep(10);
  ohci_reset_common(ohci);
  int ret = ohci_init(ohci);
  if (ret < 0) return ret;
  return ohci_run(ohci);
}

void ohci_srvt_shutdown(usb_hcd* hcd) {
  if (!HCD_HW_ACCESSIBLE(hcd)) return;
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  ohci_writel(ohci, ~0u, OHCI_INTRDISABLE);
  ohci_writel(ohci, OHCI_HCR, OHCI_CMDSTATUS);
  udelay(10);
  ohci_writel(ohci, ohci->fminterval, OHCI_FMINTERVAL);
}

}  // namespace

void ohci_stop(usb_hcd* hcd) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  reset_bus_state(ohci);
  ohci->rh_state = OHCI_RH_HALTED;
  ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRDISABLE);
  if (hcd->irq) {
    free_irq(hcd->irq, hcd);
    hcd->irq = 0;
  }
  if (ohci->td_cache) dma_pool_destroy(ohci->td_cache);
  if (ohci->ed_cache) dma_pool_destroy(ohci->ed_cache);
  ohci->td_cache = ohci->ed_cache = nullptr;
  if (ohci->hcca) dma_free_coherent(hcd->self.controller, sizeof(ohci_hcca), ohci->hcca, ohci->hcca_dma);
  ohci->hcca = nullptr;
  ohci->hcca_dma = 0;
}

irqreturn_t ohci_irq(usb_hcd* hcd) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  u32 ints = ohci_readl(ohci, OHCI_INTRSTATUS);
  if (ints == ~0u) {
    ohci->rh_state = OHCI_RH_HALTED;
    usb_hc_died(hcd);
    return IRQ_HANDLED;
  }
  ints &= ohci_readl(ohci, OHCI_INTRENABLE);
  if (ints == 0 || ohci->rh_state == OHCI_RH_HALTED) return IRQ_NONE;
  if (ints & OHCI_INTR_UE) {
    dev_err(hcd->self.controller, "OHCI Unrecoverable Error, disabled\n");
    ohci->rh_state = OHCI_RH_HALTED;
    usb_hc_died(hcd);
    reset_bus_state(ohci);
  }
  if (ints & OHCI_INTR_RHSC) {
    ohci->next_statechange = jiffies + msecs_to_jiffies(300);
    ohci_writel(ohci, OHCI_INTR_RD | OHCI_INTR_RHSC, OHCI_INTRSTATUS);
    // Polling takes over until the root hub is quiet again.
    ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRDISABLE);
    usb_hcd_poll_rh_status(hcd);
  } else if (ints & OHCI_INTR_RD) {
    ohci_writel(ohci, OHCI_INTR_RD, OHCI_INTRSTATUS);
    hcd->flags |= 1u << HCD_FLAG_POLL_RH;
  }
  if (ints & OHCI_INTR_WDH) {
    spin_lock(&ohci->lock);
    dl_done_list(ohci);
    spin_unlock(&ohci->lock);
  }
  spin_lock(&ohci->lock);
  if (ohci->ed_rm_list) finish_unlinks(ohci, ohci_frame_no(ohci));
  if ((ints & OHCI_INTR_SF) && !ohci->ed_rm_list && ohci->rh_state == OHCI_RH_RUNNING)
    ohci_writel(ohci, OHCI_INTR_SF, OHCI_INTRDISABLE);
  spin_unlock(&ohci->lock);
  if (ohci->rh_state == OHCI_RH_RUNNING) {
    ohci_writel(ohci, ints, OHCI_INTRSTATUS);
    ohci_writel(ohci, OHCI_INTR_MIE, OHCI_INTRENABLE);
    ohci_readl(ohci, OHCI_CONTROL);
  }
  return IRQ_HANDLED;
}

int ohci_get_frame(usb_hcd* hcd) { return ohci_frame_no(hcd_to_ohci(hcd)); }

// ---- The root hub ------------------------------------------------------------------

int ohci_hub_status_data(usb_hcd* hcd, char* buf) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  if (!HCD_HW_ACCESSIBLE(hcd)) return 0;
  int ports = ohci->num_ports;
  u32 flags = spin_lock_irqsave(&ohci->lock);
  bool changed = false;
  buf[0] = (ohci_readl(ohci, OHCI_RH_STATUS) & (RH_HS_LPSC | RH_HS_OCIC)) ? 1 : 0;
  if (buf[0]) changed = true;
  if (ports > 7) buf[1] = 0;
  int length = ports > 7 ? 2 : 1;
  // Acknowledge the interrupt, then see whether it fired again meanwhile.
  ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRSTATUS);
  bool rhsc_status = ohci_readl(ohci, OHCI_INTRSTATUS) & OHCI_INTR_RHSC;
  for (int i = 0; i < ports && i < 15; ++i) {
    u32 status = ohci_readl(ohci, OHCI_RH_PORTSTATUS + 4 * static_cast<u32>(i));
    if (status & RH_PS_CHANGES) {
      changed = true;
      if (i < 7) buf[0] = static_cast<char>(buf[0] | (1 << (i + 1)));
      else buf[1] = static_cast<char>(buf[1] | (1 << (i - 7)));
    }
  }
  bool rhsc_enabled = ohci_readl(ohci, OHCI_INTRENABLE) & OHCI_INTR_RHSC;
  if (!rhsc_enabled) {
    if (changed || rhsc_status) {
      hcd->flags |= 1u << HCD_FLAG_POLL_RH;
    } else {
      ohci_writel(ohci, OHCI_INTR_RHSC, OHCI_INTRENABLE);
      hcd->flags &= ~(1u << HCD_FLAG_POLL_RH);
    }
  } else {
    hcd->flags &= ~(1u << HCD_FLAG_POLL_RH);
  }
  spin_unlock_irqrestore(&ohci->lock, flags);
  return changed ? length : 0;
}

namespace {

// Drives a reset on a root port until ten frames have passed; the hub
// driver waits for the reset change.
int root_port_reset(ohci_hcd* ohci, u32 port) {
  u32 reg = OHCI_RH_PORTSTATUS + 4 * port;
  u16 now = static_cast<u16>(ohci_readl(ohci, OHCI_FMNUMBER));
  u16 reset_done = static_cast<u16>(now + 10);
  for (int tries = 0; tick_before(now, reset_done) && tries < 2; ++tries) {
    u32 temp = 0;
    for (int limit = 0; limit < 20; ++limit) {
      temp = ohci_readl(ohci, reg);
      if (temp == ~0u) return -ESHUTDOWN;
      if (!(temp & RH_PS_PRS)) break;
      udelay(500);
    }
    if (!(temp & RH_PS_CCS)) break;
    if (temp & RH_PS_PRSC) ohci_writel(ohci, RH_PS_PRSC, reg);
    ohci_writel(ohci, RH_PS_PRS, reg);
    msleep(10);
    now = static_cast<u16>(ohci_readl(ohci, OHCI_FMNUMBER));
  }
  return 0;
}

}  // namespace

int ohci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
  ohci_hcd* ohci = hcd_to_ohci(hcd);
  (void)wLength;
  if (!HCD_HW_ACCESSIBLE(hcd)) return -ESHUTDOWN;
  int ports = ohci->num_ports;
  bool port_ok = wIndex >= 1 && wIndex <= ports;
  u32 port_reg = OHCI_RH_PORTSTATUS + 4 * (static_cast<u32>(wIndex) - 1);
  switch (typeReq) {
    case ClearHubFeature:
      if (wValue == 0) return 0;
      if (wValue == 1) {
        ohci_writel(ohci, RH_HS_OCIC, OHCI_RH_STATUS);
        return 0;
      }
      return -EPIPE;
    case SetHubFeature: return wValue <= 1 ? 0 : -EPIPE;
    case GetHubStatus:
      usb_put_le32(reinterpret_cast<u8*>(buf), ohci_readl(ohci, OHCI_RH_STATUS) & 0x7fff7fffu);
      return 4;
    case GetHubDescriptor: {
      u32 a = ohci_readl(ohci, OHCI_RH_A);
      u32 b = ohci_readl(ohci, OHCI_RH_B);
      int bytes = 1 + ports / 8;
      auto* d = reinterpret_cast<u8*>(buf);
      d[0] = static_cast<u8>(7 + 2 * bytes);
      d[1] = USB_DT_HUB;
      d[2] = static_cast<u8>(ports);
      u16 characteristics = 0;
      if (a & RH_A_NPS) characteristics |= 0x0002;
      if (a & RH_A_PSM) characteristics |= 0x0001;
      if (a & RH_A_NOCP) characteristics |= 0x0010;
      else if (a & RH_A_OCPM) characteristics |= 0x0008;
      usb_put_le16(d + 3, characteristics);
      d[5] = static_cast<u8>(a >> 24);
      d[6] = 0;
      d[7] = static_cast<u8>(b);
      if (bytes > 1) {
        d[8] = static_cast<u8>(b >> 8);
        d[9] = d[10] = 0xff;
      } else {
        d[8] = 0xff;
      }
      return d[0];
    }
    case ClearPortFeature: {
      if (!port_ok) return -EPIPE;
      static const struct {
        u16 feature;
        u32 bits;
      } clears[] = {
          {USB_PORT_FEAT_ENABLE, RH_PS_CCS},       {USB_PORT_FEAT_SUSPEND, RH_PS_POCI},
          {USB_PORT_FEAT_POWER, RH_PS_LSDA},       {USB_PORT_FEAT_C_CONNECTION, RH_PS_CSC},
          {USB_PORT_FEAT_C_ENABLE, RH_PS_PESC},    {USB_PORT_FEAT_C_SUSPEND, RH_PS_PSSC},
          {USB_PORT_FEAT_C_OVER_CURRENT, RH_PS_OCIC}, {USB_PORT_FEAT_C_RESET, RH_PS_PRSC},
      };
      for (const auto& c : clears)
        if (c.feature == wValue) {
          ohci_writel(ohci, c.bits, port_reg);
          return 0;
        }
      return -EPIPE;
    }
    case SetPortFeature:
      if (!port_ok) return -EPIPE;
      switch (wValue) {
        case USB_PORT_FEAT_SUSPEND: ohci_writel(ohci, RH_PS_PSS, port_reg); return 0;
        case USB_PORT_FEAT_POWER: ohci_writel(ohci, RH_PS_PPS, port_reg); return 0;
        case USB_PORT_FEAT_RESET: return root_port_reset(ohci, static_cast<u32>(wIndex) - 1);
        default: return -EPIPE;
      }
    case GetPortStatus: {
      if (!port_ok) return -EPIPE;
      u32 status = ohci_readl(ohci, port_reg);
      if (status == ~0u) ohci->rh_state = OHCI_RH_HALTED;
      usb_put_le32(reinterpret_cast<u8*>(buf), status);
      return 4;
    }
    default: return -EPIPE;
  }
}

// ---- The SoC's glue ----------------------------------------------------------------

namespace {

const hc_driver ohci_srvt_hc_driver = {
    .description = "ohci_hcd",
    .product_desc = "Sarvento STB OHCI",
    // The record holds host pointers: larger than on the board.
    .hcd_priv_size = OHCI_PRIV_SIZE,
    .irq = ohci_irq,
    .flags = HCD_MEMORY | HCD_USB11,
    .reset = ohci_srvt_reset,
    .start = ohci_srvt_start,
    .pci_suspend = nullptr,
    .pci_resume = nullptr,
    .stop = ohci_stop,
    .shutdown = ohci_srvt_shutdown,
    .get_frame_number = ohci_get_frame,
    .urb_enqueue = ohci_urb_enqueue,
    .urb_dequeue = ohci_urb_dequeue,
    .map_urb_for_dma = nullptr,
    .unmap_urb_for_dma = nullptr,
    .endpoint_disable = ohci_endpoint_disable,
    .endpoint_reset = nullptr,
    .hub_status_data = ohci_hub_status_data,
    .hub_control = ohci_hub_control,
    .bus_suspend = nullptr,
    .bus_resume = nullptr,
    .start_port_reset = nullptr,
    .relinquish_port = nullptr,
    .port_handed_over = nullptr,
    .clear_tt_buffer_complete = nullptr,
    .alloc_dev = nullptr,
    .free_dev = nullptr,
};

int ohci_hcd_srvt_probe(platform_device* pdev) { return srvt_usb_probe(pdev, "ohci_hcd", &ohci_srvt_hc_driver); }
int ohci_hcd_srvt_remove(platform_device* pdev) { return srvt_usb_remove(pdev); }

platform_driver ohci_hcd_srvt_driver = {
    .probe = ohci_hcd_srvt_probe,
    .remove = ohci_hcd_srvt_remove,
    .shutdown = usb_hcd_platform_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ohci-srvt"},
    .id_table = nullptr,
};

}  // namespace

int ohci_hcd_mod_init() {
  if (usb_disabled()) return -ENODEV;
  printk(KERN_INFO "%s: USB 1.1 'Open' Host Controller (OHCI) Driver\n", "ohci_hcd");
  usb_hcds_loaded |= 1u << 1;
  int retval = platform_driver_register(&ohci_hcd_srvt_driver);
  if (retval < 0) usb_hcds_loaded &= ~(1u << 1);
  return retval;
}

void ohci_hcd_mod_exit() {
  platform_driver_unregister(&ohci_hcd_srvt_driver);
  usb_hcds_loaded &= ~(1u << 1);
}

static int ohci_hcd_mod_init_call() { return ohci_hcd_mod_init(); }
device_initcall(ohci_hcd_mod_init_call);

}  // namespace zelvo
