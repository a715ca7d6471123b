// PCI devices as drivers see them: the bus they sit on, their resources,
// the claiming of their regions and the mapping of their BARs. Only what
// register mapping needs is here so far.
#pragma once

#include <asm/io.h>
#include <asm/pci.h>
#include <zelvo/device.h>
#include <zelvo/ioport.h>

namespace zelvo {

// Resources of a device: BARs 0 to 5, the expansion ROM, four bridge windows.
inline constexpr int PCI_STD_RESOURCE_END = 5;
inline constexpr int PCI_ROM_RESOURCE = 6;
inline constexpr int DEVICE_COUNT_RESOURCE = 11;
inline constexpr int PCIM_IOMAP_MAX = PCI_ROM_RESOURCE;  // BARs a managed table holds

struct pci_bus {
  pci_bus* parent;  // null at a root bus
  u8 number;
  void* sysdata;  // the host controller record (pci_controller)
};

struct pci_dev {
  device dev;
  pci_bus* bus;
  resource resource[DEVICE_COUNT_RESOURCE];
};

inline resource_size_t pci_resource_start(const pci_dev* d, int bar) { return d->resource[bar].start; }
inline resource_size_t pci_resource_end(const pci_dev* d, int bar) { return d->resource[bar].end; }
inline u32 pci_resource_flags(const pci_dev* d, int bar) { return d->resource[bar].flags; }
// 0 for an unset BAR (start and end 0, or start = end + 1).
inline resource_size_t pci_resource_len(const pci_dev* d, int bar) {
  const resource& r = d->resource[bar];
  if ((r.start == 0 && r.end == 0) || r.start == r.end + 1) return 0;
  return r.end - r.start + 1;
}

inline int pci_domain_nr(const pci_bus* bus) { return static_cast<pci_controller*>(bus->sysdata)->index; }

// Claims the region of one BAR for name (nothing for a BAR of length 0):
// 0, or -EBUSY after a warning on a conflict.
int pci_request_region(pci_dev* pdev, int bar, const char* name);
void pci_release_region(pci_dev* pdev, int bar);
// The same for every BAR 0 to 5 of mask, in ascending order; on a failure
// the BARs already claimed are released.
int pci_request_selected_regions(pci_dev* pdev, int mask, const char* name);
void pci_release_selected_regions(pci_dev* pdev, int mask);

// ---- Mapping of BARs --------------------------------------------------------

// A cookie for the whole BAR or its first maxlen bytes (maxlen 0: all of
// it); null for an unset BAR or one of neither I/O nor memory type. Memory
// BARs are always mapped uncached.
void __iomem* pci_iomap(pci_dev* dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev* dev, void __iomem* cookie);
// The controller's I/O window at port.
void __iomem* __pci_ioport_map(pci_dev* dev, unsigned long port, unsigned int nr);

// Managed BAR mappings: one table of six cookies per device, released when
// the driver detaches.
void __iomem* const* pcim_iomap_table(pci_dev* pdev);
void __iomem* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev* pdev, void __iomem* addr);
int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name);
int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name);
void pcim_iounmap_regions(pci_dev* pdev, int mask);

}  // namespace zelvo
