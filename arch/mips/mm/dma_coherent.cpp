// Coherent DMA memory for drivers: the architecture's DMA operations
// allocate it (whole pages, seen uncached by the CPU) and give the address
// at which the device sees it.
#include <asm/dma-coherent.h>
#include <zelvo/dma-mapping.h>

namespace zelvo {

void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp) {
  return get_dma_ops(dev)->alloc(dev, static_cast<u32>(size), dma_handle, gfp);
}

void dma_free_coherent(device* dev, size_t size, void* cpu_addr, dma_addr_t dma_handle) {
  get_dma_ops(dev)->free(dev, static_cast<u32>(size), cpu_addr, dma_handle);
}

}  // namespace zelvo
