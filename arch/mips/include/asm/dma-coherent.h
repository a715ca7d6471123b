// Coherent DMA memory: memory that the CPU and a device see alike.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/types.h>

namespace zelvo {

struct device;
using dma_addr_t = u32;

// size bytes of whole pages seen uncached by the CPU; *dma_handle gets the
// bus address. NULL when memory runs out.
void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp);
void dma_free_coherent(device* dev, size_t size, void* cpu_addr, dma_addr_t dma_handle);

}  // namespace zelvo
