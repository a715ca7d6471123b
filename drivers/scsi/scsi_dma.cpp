// Services for low-level drivers that reach a command's data pages: DMA
// mapping for the host's DMA device, and mapping one page at a time for
// drivers that move data by CPU.
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/scsi_host.h>
#include <zelvo/utility.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

bool valid_dma_direction(dma_data_direction dir) {
  return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

}  // namespace

int scsi_dma_map(scsi_cmnd* cmd) {
  if (!cmd->sdb.nents) return 0;
  BUG_ON(!valid_dma_direction(cmd->sc_data_direction));
  device* dev = cmd->device->host->dma_dev;
  int mapped = get_dma_ops(dev)->map_sg(dev, cmd->sdb.sgl, static_cast<int>(cmd->sdb.nents), cmd->sc_data_direction);
  return mapped ? mapped : -ENOMEM;
}

void scsi_dma_unmap(scsi_cmnd* cmd) {
  if (!cmd->sdb.nents) return;
  device* dev = cmd->device->host->dma_dev;
  get_dma_ops(dev)->unmap_sg(dev, cmd->sdb.sgl, static_cast<int>(cmd->sdb.nents), cmd->sc_data_direction);
}

// The entry's pages are consecutive, so the page holding the byte is found
// by counting from its first. The length stops at the end of that page and
// at the end of the entry: the bytes after the entry in the same page
// belong to someone else.
void* scsi_kmap_atomic_sg(scatterlist* sgl, int sg_count, u32* offset, u32* len) {
  WARN_ON(!arch_irqs_disabled());
  u32 before = 0;  // bytes of the entries ahead of the one found
  scatterlist* sg = sgl;
  int i = 0;
  for (; i < sg_count && sg; ++i, sg = sg_next(sg)) {
    if (before + sg->length > *offset) break;
    before += sg->length;
  }
  if (i == sg_count || !sg) {
    printk(KERN_ERR "%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", "scsi_kmap_atomic_sg",
           static_cast<size_t>(before), static_cast<size_t>(*offset), sg_count);
    WARN_ON(1);
    return nullptr;
  }
  u32 in_entry = *offset - before;
  u32 from_first_page = sg->offset + in_entry;
  page* pg = nth_page(sg_page(sg), from_first_page >> PAGE_SHIFT);
  *offset = from_first_page & (PAGE_SIZE - 1);
  *len = min(*len, min<u32>(PAGE_SIZE - *offset, sg->length - in_entry));
  return page_address(pg);
}

// Pages are always mapped in this kernel: nothing to give back.
void scsi_kunmap_atomic_sg(void*) {}

}  // namespace zelvo
