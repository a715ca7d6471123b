// Memory-to-memory DMA: no engine is driven on this board, so every
// transfer is refused and the caller copies with the processor.
#include <asm/srvt_board.h>
#include <asm/srvt_pm.h>
#include <zelvo/init.h>

namespace zelvo {

int srvt_mem_dma_prepare_transfer(void*) { return -1; }
void srvt_mem_dma_start_transfer(void*) {}
int srvt_mem_dma_complete_transfer(void*) { return -1; }
int srvt_mem_dma_simple_transfer(u32, u32, u32) { return -1; }
int srvt_mem_dma_transfer(void*) { return -1; }

namespace {
const srvt_m2m_ops m2m_ops = {
    .prepare_transfer = srvt_mem_dma_prepare_transfer,
    .start_transfer = srvt_mem_dma_start_transfer,
    .complete_transfer = srvt_mem_dma_complete_transfer,
};
}  // namespace

int srvt_mem_dma_init() {
  srvt_pm_set_dram_encoder(&m2m_ops);
  return 0;
}
late_initcall(srvt_mem_dma_init);

}  // namespace zelvo
