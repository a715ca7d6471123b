// The SoC's sync-for-CPU DMA operations: after a device has written memory
// the core's read-ahead cache may still hold the old contents, so handing
// a buffer back to the CPU invalidates it (the primary caches need nothing
// on this core). Start-up puts them into the architecture's table.
#include <asm/cacheflush.h>
#include <asm/vodedav_dma.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/init.h>
#include <zelvo/scatterlist.h>

namespace zelvo {

void srvt_dma_sync_single_for_cpu(device*, dma_addr_t dma_handle, u32 size, dma_data_direction dir) {
  if (dir != DMA_TO_DEVICE) srvt_inv_prefetch(dma_handle, size);
}

void srvt_dma_sync_sg_for_cpu(device*, scatterlist* sg, int nents, dma_data_direction dir) {
  if (dir == DMA_TO_DEVICE) return;
  for (int i = 0; i < nents; ++i, sg = sg_next(sg)) srvt_inv_prefetch(sg->dma_address, sg->length);
}

int srvt_setup_dma_ops() {
  mips_dma_map_ops->sync_single_for_cpu = srvt_dma_sync_single_for_cpu;
  mips_dma_map_ops->sync_sg_for_cpu = srvt_dma_sync_sg_for_cpu;
  return 0;
}
core_initcall(srvt_setup_dma_ops);

}  // namespace zelvo
