// Coherent memory areas that a device declares for its DMA buffers. No
// device declares one so far (device records carry no area yet), so every
// request falls through to the page allocator and nothing is taken back.
#include <zelvo/dma-mapping.h>

namespace zelvo {

int dma_alloc_from_coherent(device*, u32, dma_addr_t*, void**) { return 0; }

int dma_release_from_coherent(device*, int, void*) { return 0; }

}  // namespace zelvo
