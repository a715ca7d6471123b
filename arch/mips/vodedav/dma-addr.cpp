// The DMA address a device uses for a buffer, and back.
#include <asm/vodedav_dma.h>
#include <zelvo/mm.h>
#include <zelvo/pci.h>

#include "../pci/pci-vodedav.h"

namespace zelvo {

namespace {

// Kernel address to physical: the fixed segments below 0xC0000000 start at
// 0x80000000, the upper-memory window at 0xC0000000 maps physical
// 0x20000000 (modulo 2^32 both).
u32 kernel_to_phys(u32 kaddr) { return kaddr < 0xC0000000u ? kaddr - 0x80000000u : kaddr - 0xA0000000u; }

}  // namespace

// PCI devices on a bus whose bridge does not see physical addresses
// unchanged (the PCI 2.3 bus) miss the register hole in their view.
int dev_collapses_memory_hole(device* dev) {
  if (!dev || dev->bus != &pci_bus_type) return 0;
  pci_bus* bus = to_pci_dev(dev)->bus;
  while (bus->parent) bus = bus->parent;
  const srvt_bus* b = srvt_bus_of(bus);
  return b && !b->no_collapse;
}

dma_addr_t plat_map_dma_mem(device* dev, void* addr, u32) {
  u32 phys = kernel_to_phys(to_kaddr(addr));
  return dev_collapses_memory_hole(dev) ? srvt_phys_to_collapsed_dma(phys) : phys;
}

dma_addr_t plat_map_dma_mem_page(device* dev, page* pg) {
  u32 phys = page_to_pfn(pg) << PAGE_SHIFT;
  return dev_collapses_memory_hole(dev) ? srvt_phys_to_collapsed_dma(phys) : phys;
}

u32 plat_dma_addr_to_phys(device* dev, dma_addr_t dma_addr) {
  return dev_collapses_memory_hole(dev) ? srvt_collapsed_dma_to_phys(dma_addr) : dma_addr;
}

}  // namespace zelvo
