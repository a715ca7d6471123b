// USB host controllers on PCI cards: before any driver binds, each one is
// taken away from the card's firmware (which may still run it for legacy
// keyboard emulation through SMIs), stopped and silenced.
#include <asm/io.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/pci.h>
#include <zelvo/pci_usb_quirks.h>
#include <zelvo/printk.h>
#include <zelvo/timer.h>

#include "quirks.h"

namespace zelvo {

namespace {

constexpr u32 CLASS_SERIAL_USB = 0x0c0300;  // with the programming interface
constexpr u32 IF_UHCI = 0x00, IF_OHCI = 0x10, IF_EHCI = 0x20, IF_XHCI = 0x30;
constexpr u16 VENDOR_NETLOGIC = 0x184e;

// UHCI: the legacy-support word in configuration space and two I/O
// registers.
constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00;  // routing and SMI off, change bits cleared
constexpr u16 UHCI_USBLEGSUP_RO = 0x5040;
constexpr int UHCI_USBCMD = 0, UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001, UHCI_USBCMD_HCRESET = 0x0002, UHCI_USBCMD_EGSM = 0x0008,
              UHCI_USBCMD_CONFIGURE = 0x0040;
constexpr u16 UHCI_USBINTR_RESUME = 0x0002;

// OHCI registers.
constexpr int OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRENABLE = 0x10, OHCI_INTRDISABLE = 0x14,
              OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_HCR = 1u << 0, OHCI_OCR = 1u << 3;
constexpr u32 OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9, OHCI_CTRL_HCFS = 3u << 6;
constexpr u32 OHCI_INTR_OC = 1u << 30;

// EHCI: registers from the capability length byte, and the legacy-support
// capability in configuration space.
constexpr int EHCI_HCC_PARAMS = 0x08;
constexpr int EHCI_USBCMD = 0, EHCI_USBSTS = 4, EHCI_USBINTR = 8, EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1u << 0, EHCI_USBSTS_HALTED = 1u << 12;
constexpr u32 EHCI_USBLEGSUP_BIOS = 1u << 16;
constexpr int EHCI_USBLEGCTLSTS = 4;
constexpr int EHCI_CAP_WALK = 63;

// xHCI: capability and operational registers, extended capabilities in
// the BAR.
constexpr int XHCI_HCC_PARAMS = 0x10;
constexpr int XHCI_OP_USBCMD = 0, XHCI_OP_USBSTS = 4;
constexpr u32 XHCI_CMD_RUN = 1u << 0, XHCI_CMD_EIE = 1u << 2, XHCI_CMD_HSEIE = 1u << 3, XHCI_CMD_EWE = 1u << 10;
constexpr u32 XHCI_STS_HALT = 1u << 0, XHCI_STS_CNR = 1u << 11;
constexpr u32 XHCI_LEGACY_ID = 1, XHCI_HC_BIOS_OWNED = 1u << 16, XHCI_HC_OS_OWNED = 1u << 24;
constexpr int XHCI_LEGACY_CONTROL_OFFSET = 4;
constexpr u32 XHCI_LEGACY_DISABLE_SMI = 0x000e1fee, XHCI_LEGACY_SMI_EVENTS = 0xe0000000;
constexpr int XHCI_HANDOFF_USEC = 5000, XHCI_CNR_USEC = 5000, XHCI_HALT_USEC = 16000;
constexpr int USB_INTEL_XUSB2PR = 0xd0, USB_INTEL_USB3_PSSEN = 0xd8;

inline void __iomem* at(void __iomem* base, int offset) { return static_cast<u8 __iomem*>(base) + offset; }

// BAR 0 is a memory BAR and the function decodes memory.
bool mmio_resource_enabled(pci_dev* pdev) {
  u16 cmd = 0;
  pci_read_config_word(pdev, PCI_COMMAND, &cmd);
  return (cmd & PCI_COMMAND_MEMORY) && pci_resource_len(pdev, 0) &&
         (pci_resource_flags(pdev, 0) & IORESOURCE_MEM);
}

void quirk_usb_handoff_uhci(pci_dev* pdev) {
  u16 cmd = 0;
  pci_read_config_word(pdev, PCI_COMMAND, &cmd);
  if (!(cmd & PCI_COMMAND_IO)) return;
  for (int i = 0; i < PCI_ROM_RESOURCE; ++i)
    if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
      uhci_check_and_reset_hc(pdev, static_cast<unsigned long>(pci_resource_start(pdev, i)));
      return;
    }
}

void quirk_usb_handoff_ohci(pci_dev* pdev) {
  if (!mmio_resource_enabled(pdev)) return;
  void __iomem* base = pci_ioremap_bar(pdev, 0);
  if (!base) return;

  u32 control = readl(at(base, OHCI_CONTROL));
  if (control & OHCI_CTRL_IR) {
    writel(OHCI_INTR_OC, at(base, OHCI_INTRENABLE));
    writel(OHCI_OCR, at(base, OHCI_CMDSTATUS));
    int wait = 50;
    while (wait-- > 0 && (readl(at(base, OHCI_CONTROL)) & OHCI_CTRL_IR)) msleep(10);
    if (wait < 0) dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", control);
  }
  writel(~0u, at(base, OHCI_INTRDISABLE));

  // Out of any other state, the reset state must last for a bus reset.
  if (control & OHCI_CTRL_HCFS) {
    writel(control & OHCI_CTRL_RWC, at(base, OHCI_CONTROL));
    msleep(50);
  }

  // The software reset leaves the controller suspended; the frame
  // interval the firmware set survives it.
  u32 fminterval = readl(at(base, OHCI_FMINTERVAL));
  writel(OHCI_HCR, at(base, OHCI_CMDSTATUS));
  for (int cnt = 30; cnt > 0; --cnt) {
    if (!(readl(at(base, OHCI_CMDSTATUS)) & OHCI_HCR)) break;
    udelay(1);
  }
  writel(fminterval, at(base, OHCI_FMINTERVAL));
  iounmap(base);
}

// The legacy-support capability at offset: asks firmware for the
// controller and overrules it when it does not let go; SMIs go off either
// way. Whether firmware had to be asked is the result.
bool ehci_bios_handoff(pci_dev* pdev, int offset, u32 cap) {
  bool tried = false;
  // The OS-owned semaphore is the lowest bit of the top byte.
  if (cap & EHCI_USBLEGSUP_BIOS) pci_write_config_byte(pdev, offset + 3, 1);
  for (int msec = 1000; (cap & EHCI_USBLEGSUP_BIOS) && msec > 0; msec -= 10) {
    tried = true;
    msleep(10);
    pci_read_config_dword(pdev, offset, &cap);
  }
  if (cap & EHCI_USBLEGSUP_BIOS) {
    dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
    pci_write_config_byte(pdev, offset + 2, 0);
  }
  pci_write_config_dword(pdev, offset + EHCI_USBLEGCTLSTS, 0);
  return tried;
}

void quirk_usb_disable_ehci(pci_dev* pdev) {
  if (!mmio_resource_enabled(pdev)) return;
  void __iomem* base = pci_ioremap_bar(pdev, 0);
  if (!base) return;

  void __iomem* op = at(base, readb(base));
  u32 hcc_params = readl(at(base, EHCI_HCC_PARAMS));
  int offset = (hcc_params >> 8) & 0xff;
  bool tried_handoff = false;
  for (int count = 0; offset; ++count) {
    if (count == EHCI_CAP_WALK) {
      dev_printk(KERN_DEBUG, &pdev->dev, "EHCI: capability loop?\n");
      break;
    }
    u32 cap = 0;
    pci_read_config_dword(pdev, offset, &cap);
    switch (cap & 0xff) {
      case 1: tried_handoff |= ehci_bios_handoff(pdev, offset, cap); break;
      case 0: cap = 0; [[fallthrough]];
      default: dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
    }
    offset = (cap >> 8) & 0xff;
  }

  // Ports the firmware used go to the companion controllers.
  if (tried_handoff) writel(0, at(op, EHCI_CONFIGFLAG));

  if (!(readl(at(op, EHCI_USBSTS)) & EHCI_USBSTS_HALTED)) {
    writel(readl(at(op, EHCI_USBCMD)) & ~EHCI_USBCMD_RUN, at(op, EHCI_USBCMD));
    // At most 2 ms: 20 times 100 microseconds.
    for (int wait = 20; wait > 0; --wait) {
      writel(0x3f, at(op, EHCI_USBSTS));
      udelay(100);
      u32 sts = readl(at(op, EHCI_USBSTS));
      if (sts == ~0u || (sts & EHCI_USBSTS_HALTED)) break;
    }
  }
  writel(0, at(op, EHCI_USBINTR));
  writel(0x3f, at(op, EHCI_USBSTS));
  iounmap(base);
}

// Polls a register until (value & mask) == done, every delay_usec for at
// most wait_usec: 0, or -ETIMEDOUT.
int handshake(void __iomem* ptr, u32 mask, u32 done, int wait_usec, int delay_usec) {
  do {
    u32 result = readl(ptr);
    if ((result & mask) == done) return 0;
    udelay(delay_usec);
    wait_usec -= delay_usec;
  } while (wait_usec > 0);
  return -ETIMEDOUT;
}

void quirk_usb_handoff_xhci(pci_dev* pdev) {
  if (!mmio_resource_enabled(pdev)) return;
  u32 len = static_cast<u32>(pci_resource_len(pdev, 0));
  void __iomem* base = ioremap_nocache(static_cast<u32>(pci_resource_start(pdev, 0)), len);
  if (!base) return;

  // The extended capabilities, in 32-bit words from the start of the BAR.
  u32 ext_cap_offset = ((readl(at(base, XHCI_HCC_PARAMS)) >> 16) & 0xffff) << 2;
  u32 val = 0;
  while (ext_cap_offset) {
    if (ext_cap_offset + sizeof(val) > len) {
      dev_warn(&pdev->dev, "xHCI controller failing to respond");
      iounmap(base);
      return;
    }
    val = readl(at(base, static_cast<int>(ext_cap_offset)));
    if ((val & 0xff) == XHCI_LEGACY_ID) break;
    u32 next = ((val >> 8) & 0xff) << 2;
    ext_cap_offset = next ? ext_cap_offset + next : 0;
  }

  if (ext_cap_offset) {
    void __iomem* legacy = at(base, static_cast<int>(ext_cap_offset));
    if (val & XHCI_HC_BIOS_OWNED) {
      writel(val | XHCI_HC_OS_OWNED, legacy);
      if (handshake(legacy, XHCI_HC_BIOS_OWNED, 0, XHCI_HANDOFF_USEC, 10)) {
        dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
        // Overruled: the system keeps the controller.
        writel((val | XHCI_HC_OS_OWNED) & ~XHCI_HC_BIOS_OWNED, legacy);
      }
    }
    void __iomem* control = at(legacy, XHCI_LEGACY_CONTROL_OFFSET);
    writel((readl(control) & XHCI_LEGACY_DISABLE_SMI) | XHCI_LEGACY_SMI_EVENTS, control);
  }

  if (usb_is_intel_switchable_xhci(pdev)) usb_enable_xhci_ports(pdev);

  void __iomem* op = at(base, readl(base) & 0xff);
  // The controller-not-ready wait shares the firmware hand-off's bound.
  if (handshake(at(op, XHCI_OP_USBSTS), XHCI_STS_CNR, 0, XHCI_CNR_USEC, 10))
    dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n", readl(at(op, XHCI_OP_USBSTS)));

  u32 cmd = readl(at(op, XHCI_OP_USBCMD));
  writel(cmd & ~(XHCI_CMD_RUN | XHCI_CMD_EIE | XHCI_CMD_HSEIE | XHCI_CMD_EWE), at(op, XHCI_OP_USBCMD));
  if (handshake(at(op, XHCI_OP_USBSTS), XHCI_STS_HALT, 1, XHCI_HALT_USEC, 125))
    dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", XHCI_HALT_USEC,
             readl(at(op, XHCI_OP_USBSTS)));
  iounmap(base);
}

}  // namespace

void uhci_reset_hc(pci_dev* pdev, unsigned long base) {
  pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
  void __iomem* io = ioport_map(base, 8);
  if (!io) return;
  iowrite16(UHCI_USBCMD_HCRESET, at(io, UHCI_USBCMD));
  udelay(5);
  if (ioread16(at(io, UHCI_USBCMD)) & UHCI_USBCMD_HCRESET) dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
  iowrite16(0, at(io, UHCI_USBINTR));
  iowrite16(0, at(io, UHCI_USBCMD));
  ioport_unmap(io);
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base) {
  u16 legsup = 0;
  pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
  bool reset = legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC);
  if (!reset) {
    void __iomem* io = ioport_map(base, 8);
    if (!io) return 0;
    u16 cmd = ioread16(at(io, UHCI_USBCMD));
    u16 intr = ioread16(at(io, UHCI_USBINTR));
    ioport_unmap(io);
    reset = (cmd & (UHCI_USBCMD_RUN | UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM)) !=
                (UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM) ||
            (intr & ~UHCI_USBINTR_RESUME);
  }
  if (!reset) return 0;
  uhci_reset_hc(pdev, base);
  return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

bool usb_is_intel_switchable_xhci(pci_dev* pdev) {
  return pdev->class_ == 0x0c0330 && pdev->vendor == 0x8086 &&
         (pdev->device == 0x1e31 || pdev->device == 0x8c31 || pdev->device == 0x9c31);
}
EXPORT_SYMBOL_GPL(usb_is_intel_switchable_xhci);

void usb_disable_xhci_ports(pci_dev* xhci_pdev) {
  pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, 0);
  pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, 0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

// No xHCI driver is built: every port stays on EHCI.
void usb_enable_xhci_ports(pci_dev* xhci_pdev) {
  dev_warn(&xhci_pdev->dev, "CONFIG_USB_XHCI_HCD is turned off, defaulting to EHCI.\n");
  dev_warn(&xhci_pdev->dev, "USB 3.0 devices will work at USB 2.0 speeds.\n");
  usb_disable_xhci_ports(xhci_pdev);
}
EXPORT_SYMBOL_GPL(usb_enable_xhci_ports);

void quirk_usb_early_handoff(pci_dev* pdev) {
  // The SoC's own controllers on Netlogic parts are not cards.
  if (pdev->vendor == VENDOR_NETLOGIC) return;
  if ((pdev->class_ & ~0x30u) != CLASS_SERIAL_USB) return;
  if (pci_enable_device(pdev) < 0) {
    dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
    return;
  }
  switch (pdev->class_ & 0xff) {
    case IF_UHCI: quirk_usb_handoff_uhci(pdev); break;
    case IF_OHCI: quirk_usb_handoff_ohci(pdev); break;
    case IF_EHCI: quirk_usb_disable_ehci(pdev); break;
    case IF_XHCI: quirk_usb_handoff_xhci(pdev); break;
    default: break;
  }
  pci_disable_device(pdev);
}

}  // namespace zelvo
