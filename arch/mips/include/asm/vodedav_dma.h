// The SoC's DMA addresses. Devices that collapse the memory hole (PCI 2.3
// devices) do not see the 256 MB of register space at physical 0x10000000,
// so memory above it appears 256 MB lower to them, and the RAM above
// physical 0x60000000 another 256 MB lower; every other device sees
// physical addresses.
#pragma once

#include <zelvo/dma-mapping.h>
#include <zelvo/types.h>

namespace zelvo {

struct device;
struct page;

// Whether dev sees memory without the register hole.
int dev_collapses_memory_hole(device* dev);

// The address at which dev sees the buffer at kernel address addr.
dma_addr_t plat_map_dma_mem(device* dev, void* addr, u32 size);
// The address at which dev sees the page.
dma_addr_t plat_map_dma_mem_page(device* dev, page* pg);
// The physical address behind an address dev uses.
u32 plat_dma_addr_to_phys(device* dev, dma_addr_t dma_addr);

// What unmapping a buffer needs of the platform: unless the device only
// read it, the read-ahead cache is invalidated.
void plat_unmap_dma_mem(device* dev, dma_addr_t dma_addr, u32 size, dma_data_direction dir);

// The sync-for-CPU operations of this SoC (they invalidate the read-ahead
// cache unless the transfer went to the device), which start-up installs
// in the architecture's table.
struct scatterlist;
void srvt_dma_sync_single_for_cpu(device* dev, dma_addr_t dma_handle, u32 size, dma_data_direction dir);
void srvt_dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, dma_data_direction dir);
int srvt_setup_dma_ops();

// The hole-collapsing translation itself, in both directions.
inline dma_addr_t srvt_phys_to_collapsed_dma(u32 phys) {
  if (phys < 0x20000000u) return phys;
  if (phys < 0x60000000u) return phys - 0x10000000u;
  return phys - 0x20000000u;
}
inline u32 srvt_collapsed_dma_to_phys(dma_addr_t dma_addr) {
  if (dma_addr < 0x10000000u) return dma_addr;
  if (dma_addr < 0x40000000u) return dma_addr + 0x10000000u;
  return dma_addr + 0x20000000u;
}

}  // namespace zelvo
