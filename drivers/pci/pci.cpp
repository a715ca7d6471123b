// Claiming the regions of a device's BARs: I/O BARs under the port space,
// memory BARs under the memory space.
#include <zelvo/errno.h>
#include <zelvo/pci.h>

namespace zelvo {

namespace {
resource* space_of(pci_dev* pdev, int bar) {
  u32 flags = pci_resource_flags(pdev, bar);
  if (flags & IORESOURCE_IO) return &ioport_resource;
  if (flags & IORESOURCE_MEM) return &iomem_resource;
  return nullptr;
}
}  // namespace

int pci_request_region(pci_dev* pdev, int bar, const char* name) {
  resource_size_t len = pci_resource_len(pdev, bar);
  resource* space = space_of(pdev, bar);
  if (!len || !space) return 0;
  if (!__request_region(space, pci_resource_start(pdev, bar), len, name, 0)) {
    dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
    return -EBUSY;
  }
  return 0;
}

void pci_release_region(pci_dev* pdev, int bar) {
  resource_size_t len = pci_resource_len(pdev, bar);
  resource* space = space_of(pdev, bar);
  if (len && space) __release_region(space, pci_resource_start(pdev, bar), len);
}

int pci_request_selected_regions(pci_dev* pdev, int mask, const char* name) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i) {
    if (!(mask & (1 << i))) continue;
    if (pci_request_region(pdev, i, name) == 0) continue;
    while (--i >= 0)
      if (mask & (1 << i)) pci_release_region(pdev, i);
    return -EBUSY;
  }
  return 0;
}

void pci_release_selected_regions(pci_dev* pdev, int mask) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i)
    if (mask & (1 << i)) pci_release_region(pdev, i);
}

}  // namespace zelvo
