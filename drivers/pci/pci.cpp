// Claiming the regions of a device's BARs: I/O BARs under the port space,
// memory BARs under the memory space.
#include <asm/io.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "pci_internal.h"

namespace zelvo {

namespace {
resource* space_of(pci_dev* pdev, int bar) {
  u32 flags = pci_resource_flags(pdev, bar);
  if (flags & IORESOURCE_IO) return &ioport_resource;
  if (flags & IORESOURCE_MEM) return &iomem_resource;
  return nullptr;
}
}  // namespace

namespace {

int request_region(pci_dev* pdev, int bar, const char* name, u32 exclusive) {
  resource_size_t len = pci_resource_len(pdev, bar);
  resource* space = space_of(pdev, bar);
  if (!len) return 0;
  if (!space) {
    pcim_note_region(pdev, bar, true);
    return 0;
  }
  if (!__request_region(space, pci_resource_start(pdev, bar), len, name, exclusive)) {
    dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
    return -EBUSY;
  }
  pcim_note_region(pdev, bar, true);
  return 0;
}

int request_selected_regions(pci_dev* pdev, int mask, const char* name, u32 exclusive) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i) {
    if (!(mask & (1 << i))) continue;
    if (request_region(pdev, i, name, exclusive) == 0) continue;
    while (--i >= 0)
      if (mask & (1 << i)) pci_release_region(pdev, i);
    return -EBUSY;
  }
  return 0;
}

constexpr int kStdBars = (1 << (PCI_STD_RESOURCE_END + 1)) - 1;

}  // namespace

int pci_request_region(pci_dev* pdev, int bar, const char* name) { return request_region(pdev, bar, name, 0); }

int pci_request_region_exclusive(pci_dev* pdev, int bar, const char* name) {
  return request_region(pdev, bar, name, IORESOURCE_EXCLUSIVE);
}

void pci_release_region(pci_dev* pdev, int bar) {
  resource_size_t len = pci_resource_len(pdev, bar);
  resource* space = space_of(pdev, bar);
  if (!len) return;
  if (space) __release_region(space, pci_resource_start(pdev, bar), len);
  pcim_note_region(pdev, bar, false);
}

int pci_request_selected_regions(pci_dev* pdev, int mask, const char* name) {
  return request_selected_regions(pdev, mask, name, 0);
}

int pci_request_selected_regions_exclusive(pci_dev* pdev, int mask, const char* name) {
  return request_selected_regions(pdev, mask, name, IORESOURCE_EXCLUSIVE);
}

void pci_release_selected_regions(pci_dev* pdev, int mask) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i)
    if (mask & (1 << i)) pci_release_region(pdev, i);
}

int pci_request_regions(pci_dev* pdev, const char* name) { return pci_request_selected_regions(pdev, kStdBars, name); }

int pci_request_regions_exclusive(pci_dev* pdev, const char* name) {
  return pci_request_selected_regions_exclusive(pdev, kStdBars, name);
}

void pci_release_regions(pci_dev* pdev) { pci_release_selected_regions(pdev, kStdBars); }

int pci_select_bars(pci_dev* dev, u32 flags) {
  int bars = 0;
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i)
    if (pci_resource_flags(dev, i) & flags) bars |= 1 << i;
  return bars;
}

void __iomem* pci_ioremap_bar(pci_dev* pdev, int bar) {
  if (WARN_ON(!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM))) return nullptr;
  return ioremap_nocache(static_cast<u32>(pci_resource_start(pdev, bar)), static_cast<u32>(pci_resource_len(pdev, bar)));
}

int pci_set_dma_max_seg_size(pci_dev* dev, u32 size) {
  if (!dev->dev.dma_parms) return -EIO;
  dev->dev.dma_parms->max_segment_size = size;
  return 0;
}

int pci_set_dma_seg_boundary(pci_dev* dev, u32 mask) {
  if (!dev->dev.dma_parms) return -EIO;
  dev->dev.dma_parms->segment_boundary_mask = mask;
  return 0;
}

int pci_resource_bar(pci_dev* dev, int resno, pci_bar_type* type) {
  if (resno < PCI_ROM_RESOURCE) {
    *type = pci_bar_unknown;
    return PCI_BASE_ADDRESS_0 + 4 * resno;
  }
  if (resno == PCI_ROM_RESOURCE) {
    *type = pci_bar_mem32;
    return dev->rom_reg;
  }
  dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
  return 0;
}

}  // namespace zelvo
