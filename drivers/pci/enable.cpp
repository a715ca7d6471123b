// Switching functions on and off for their drivers: D0, decoding through
// the board, nested enables, bus mastering and INTx.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "pci_internal.h"

namespace zelvo {

u8 pci_cache_line_size;

namespace {

int pci_enable_device_flags(pci_dev* dev, u32 flags) {
  if (dev->pm_cap) {
    u16 pmcsr = 0;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  }
  if (atomic_add_return(1, &dev->enable_count) > 1) return 0;
  int bars = 0;
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i)
    if (dev->resource[i].flags & flags) bars |= 1 << i;
  int err = pci_set_power_state(dev, PCI_D0);
  if (err < 0 && err != -EIO) goto fail;
  err = pcibios_enable_device(dev, bars);
  if (err < 0) goto fail;
  pci_fixup_device(pci_fixup_enable, dev);
  return 0;
fail:
  atomic_add_return(-1, &dev->enable_count);
  return err;
}

}  // namespace

int pci_reenable_device(pci_dev* dev) {
  if (!pci_is_enabled(dev)) return 0;
  return pcibios_enable_device(dev, (1 << DEVICE_COUNT_RESOURCE) - 1);
}

int pci_enable_device(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_IO | IORESOURCE_MEM); }
int pci_enable_device_io(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }

namespace {

// Bus mastering off, then the platform's own step.
void do_pci_disable_device(pci_dev* dev) {
  u16 cmd = 0;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  if (cmd & PCI_COMMAND_MASTER) pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_MASTER));
  pcibios_disable_device(dev);
  dev->is_busmaster = 0;
}

}  // namespace

void pci_disable_device(pci_dev* dev) {
  pcim_note_disable(dev);
  static bool warned;
  if (atomic_read(&dev->enable_count) <= 0 && !warned) {
    warned = true;
    printk(KERN_WARNING "Device %s\ndisabling already-disabled device\n", dev_driver_string(&dev->dev));
    WARN_ON(true);
  }
  if (atomic_add_return(-1, &dev->enable_count) != 0) return;
  do_pci_disable_device(dev);
}

void pci_disable_enabled_device(pci_dev* dev) {
  if (pci_is_enabled(dev)) do_pci_disable_device(dev);
}

void pcibios_disable_device(pci_dev*) {}
void pci_fixup_cardbus(pci_bus*) {}

namespace {

void __pci_set_master(pci_dev* dev, bool enable) {
  u16 old = 0;
  pci_read_config_word(dev, PCI_COMMAND, &old);
  u16 cmd = enable ? static_cast<u16>(old | PCI_COMMAND_MASTER) : static_cast<u16>(old & ~PCI_COMMAND_MASTER);
  if (cmd != old) {
    dev_printk(KERN_DEBUG, &dev->dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  dev->is_busmaster = enable;
}

}  // namespace

void pci_set_master(pci_dev* dev) {
  __pci_set_master(dev, true);
  pcibios_set_master(dev);
}

void pci_clear_master(pci_dev* dev) { __pci_set_master(dev, false); }

void pci_intx(pci_dev* dev, int enable) {
  u16 old = 0;
  pci_read_config_word(dev, PCI_COMMAND, &old);
  u16 cmd = enable ? static_cast<u16>(old & ~PCI_COMMAND_INTX_DISABLE) : static_cast<u16>(old | PCI_COMMAND_INTX_DISABLE);
  if (cmd != old) {
    pci_write_config_word(dev, PCI_COMMAND, cmd);
    pcim_note_intx(dev, enable);
  }
}

void pci_msi_off(pci_dev* dev) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
  if (pos) {
    u16 ctl = 0;
    pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &ctl);
    pci_write_config_word(dev, pos + PCI_MSI_FLAGS, static_cast<u16>(ctl & ~PCI_MSI_FLAGS_ENABLE));
  }
  pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
  if (pos) {
    u16 ctl = 0;
    pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &ctl);
    pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, static_cast<u16>(ctl & ~PCI_MSIX_FLAGS_ENABLE));
  }
}

// ---- managed enabling ----
// A driver's managed record undoes, when the driver detaches, what it did
// through these services: claims of BARs, a change of INTx, the enable.

namespace {

struct pci_devres {
  u32 enabled : 1, pinned : 1, orig_intx : 1, restore_intx : 1;
  u32 region_mask;
};

void pcim_release(device* gendev, void* res) {
  auto* dr = static_cast<pci_devres*>(res);
  pci_dev* dev = to_pci_dev(gendev);
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i)
    if (dr->region_mask & (1u << i)) pci_release_region(dev, i);
  if (dr->restore_intx) pci_intx(dev, dr->orig_intx);
  if (dr->enabled && !dr->pinned) pci_disable_device(dev);
}

pci_devres* find_pci_dr(pci_dev* dev) {
  if (!dev->is_managed) return nullptr;
  return static_cast<pci_devres*>(devres_find(&dev->dev, pcim_release, nullptr, nullptr));
}

pci_devres* get_pci_dr(pci_dev* dev) {
  if (auto* dr = static_cast<pci_devres*>(devres_find(&dev->dev, pcim_release, nullptr, nullptr))) return dr;
  auto* dr = static_cast<pci_devres*>(devres_alloc(pcim_release, sizeof(pci_devres), GFP_KERNEL));
  if (dr) devres_add(&dev->dev, dr);
  return dr;
}

}  // namespace

void pcim_note_region(pci_dev* dev, int bar, bool claimed) {
  pci_devres* dr = find_pci_dr(dev);
  if (!dr) return;
  if (claimed) dr->region_mask |= 1u << bar;
  else dr->region_mask &= ~(1u << bar);
}

// The INTx state found before a managed function's first change is put
// back when its driver detaches.
void pcim_note_intx(pci_dev* dev, int enable) {
  pci_devres* dr = find_pci_dr(dev);
  if (dr && !dr->restore_intx) {
    dr->restore_intx = 1;
    dr->orig_intx = !enable;
  }
}

void pcim_note_disable(pci_dev* dev) {
  if (pci_devres* dr = find_pci_dr(dev)) dr->enabled = 0;
}

// pci_enable_device that is undone when the driver detaches, unless pinned.
int pcim_enable_device(pci_dev* dev) {
  pci_devres* dr = get_pci_dr(dev);
  if (!dr) return -ENOMEM;
  if (dr->enabled) return 0;
  int rc = pci_enable_device(dev);
  if (!rc) {
    dev->is_managed = 1;
    dr->enabled = 1;
  }
  return rc;
}

void pcim_pin_device(pci_dev* dev) {
  pci_devres* dr = find_pci_dr(dev);
  WARN_ON(!dr || !dr->enabled);
  if (dr) dr->pinned = 1;
}

// The function reaches all of the board's 32-bit DMA space; wider masks are
// refused, narrower ones below the memory it can be given as well.
int pci_set_dma_mask(pci_dev* dev, u64 mask) {
  if (mask < 0xFFFFFFFFull) return -EIO;
  if (dev->dev.dma_mask) *dev->dev.dma_mask = mask & 0xFFFFFFFFull;
  return 0;
}

int pci_set_consistent_dma_mask(pci_dev* dev, u64 mask) {
  if (mask < 0xFFFFFFFFull) return -EIO;
  dev->dev.coherent_dma_mask = mask & 0xFFFFFFFFull;
  return 0;
}

}  // namespace zelvo
