// Lookups for particular devices: reset methods tried before the generic
// ones, functions whose DMA carries another function's requester ID, and
// the device-specific answer about access control (none here).
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/timer.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

constexpr u16 kAnyDevice = 0xffff;

// A virtual function of the 82599 controller: FLR without the capability
// bit that would announce it.
int reset_intel_82599_sfp_virtfn(pci_dev* dev, int probe) {
  if (probe) return 0;
  int pos = dev->pcie_cap;
  if (!pos) pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
  pci_wait_for_pending(dev, pos + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
  u16 ctl = 0;
  pci_read_config_word(dev, pos + PCI_EXP_DEVCTL, &ctl);
  pci_write_config_word(dev, pos + PCI_EXP_DEVCTL, static_cast<u16>(ctl | PCI_EXP_DEVCTL_BCR_FLR));
  msleep(100);
  return 0;
}

// The integrated graphics of two processor generations, reset through
// their own registers in BAR 0.
int reset_ivb_igd(pci_dev* dev, int probe) {
  if (probe) return 0;
  auto* mmio = static_cast<u8 __iomem*>(pci_iomap(dev, 0, 0));
  if (!mmio) return -ENOMEM;
  iowrite32(0x00000002, mmio + 0x45010);
  iowrite32(0x00000005, mmio + 0xc2004);
  iowrite32(ioread32(mmio + 0xc7204) & ~1u, mmio + 0xc7204);
  u32 timeout = static_cast<u32>(jiffies) + msecs_to_jiffies(10000);
  while (ioread32(mmio + 0xc7200) & 0xb0000000) {
    if (time_after(static_cast<u32>(jiffies), timeout)) {
      dev_warn(&dev->dev, "timeout during reset\n");
      break;
    }
    msleep(10);
  }
  iowrite32(0x00000002, mmio + 0xd0100);
  pci_iounmap(dev, mmio);
  return 0;
}

// USB controllers of the vendor that reset through a vendor-specific
// capability.
int reset_intel_generic_dev(pci_dev* dev, int probe) {
  if ((dev->class_ >> 8) != 0x0c03) return -ENOTTY;
  int pos = pci_find_capability(dev, PCI_CAP_ID_VNDR);
  if (!pos) return -ENOTTY;
  if (probe) return 0;
  pci_write_config_byte(dev, pos + 4, 1);
  msleep(100);
  return 0;
}

struct reset_row {
  u16 vendor, device;
  int (*reset)(pci_dev* dev, int probe);
};

const reset_row pci_dev_reset_methods[] = {
    {0x8086, 0x10ed, reset_intel_82599_sfp_virtfn},
    {0x8086, 0x0156, reset_ivb_igd},
    {0x8086, 0x0166, reset_ivb_igd},
    {0x8086, kAnyDevice, reset_intel_generic_dev},
    {0, 0, nullptr},
};

pci_dev* pci_func_0_dma_source(pci_dev* dev) {
  if (!PCI_FUNC(dev->devfn)) return pci_dev_get(dev);
  return pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
}

struct dma_source_row {
  u16 vendor, device;
  pci_dev* (*source)(pci_dev* dev);
};

const dma_source_row pci_dev_dma_source[] = {
    {0x1180, 0xe822, pci_func_0_dma_source}, {0x1180, 0xe230, pci_func_0_dma_source},
    {0x1180, 0xe832, pci_func_0_dma_source}, {0x1180, 0xe476, pci_func_0_dma_source},
    {0, 0, nullptr},
};

bool row_matches(const pci_dev* dev, u16 vendor, u16 device) {
  return dev->vendor == vendor && (device == kAnyDevice || dev->device == device);
}

}  // namespace

int pci_dev_specific_reset(pci_dev* dev, int probe) {
  for (const reset_row* r = pci_dev_reset_methods; r->reset; ++r) {
    if (row_matches(dev, r->vendor, r->device)) return r->reset(dev, probe);
  }
  return -ENOTTY;
}

pci_dev* pci_get_dma_source(pci_dev* dev) {
  for (const dma_source_row* r = pci_dev_dma_source; r->source; ++r) {
    if (row_matches(dev, r->vendor, r->device)) return r->source(dev);
  }
  return pci_dev_get(dev);
}

int pci_dev_specific_acs_enabled(pci_dev*, u16) { return -ENOTTY; }

}  // namespace zelvo
