// Coherent DMA memory for devices without DMA operations of their own:
// pages from the page allocator, used through the uncached window so that
// the CPU and the device always agree. The bus address is the physical one.
#include <asm/dma-coherent.h>
#include <zelvo/mm.h>

namespace zelvo {

namespace {

constexpr u32 KSEG1_BASE = 0xA0000000u;

u32 size_order(size_t size) {
  u32 order = 0;
  while ((size_t{PAGE_SIZE} << order) < size) ++order;
  return order;
}

}  // namespace

void* dma_alloc_coherent(device*, size_t size, dma_addr_t* dma_handle, gfp_t gfp) {
  unsigned long addr = __get_free_pages(gfp | __GFP_ZERO, size_order(size));
  if (!addr) return nullptr;
  u32 phys = __pa(reinterpret_cast<void*>(addr));
  *dma_handle = phys;
  return from_kaddr(KSEG1_BASE + phys);
}

void dma_free_coherent(device*, size_t size, void* cpu_addr, dma_addr_t dma_handle) {
  (void)cpu_addr;
  free_pages(reinterpret_cast<unsigned long>(__va(dma_handle)), size_order(size));
}

}  // namespace zelvo
