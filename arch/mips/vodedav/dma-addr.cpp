// The DMA address a device uses for a buffer, and back.
#include <asm/vodedav_dma.h>
#include <zelvo/mm.h>

namespace zelvo {

namespace {

// Kernel address to physical: the fixed segments below 0xC0000000 start at
// 0x80000000, the upper-memory window at 0xC0000000 maps physical
// 0x20000000 (modulo 2^32 both).
u32 kernel_to_phys(u32 kaddr) { return kaddr < 0xC0000000u ? kaddr - 0x80000000u : kaddr - 0xA0000000u; }

}  // namespace

// Only PCI 2.3 devices collapse the hole, and PCI devices are not built
// yet: device records do not say which bus they sit on. Until they do,
// every device sees physical addresses.
int dev_collapses_memory_hole(device*) { return 0; }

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
