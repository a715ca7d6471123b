// Buffers for host-controller drivers: coherent DMA memory handed out by
// size, from the controller's DMA pools when the size fits one. A
// controller that neither masters the bus nor has memory of its own moves
// data by programmed I/O: ordinary memory serves it.
#include <zelvo/dmapool.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

constexpr u32 pool_max[4] = {32, 128, 512, 2048};

bool plain_memory_only(usb_hcd* hcd) { return !hcd->self.controller->dma_mask && !hcd_uses_local_mem(hcd); }

}  // namespace

int hcd_buffer_create(usb_hcd* hcd) {
  if (plain_memory_only(hcd)) return 0;
  for (int i = 0; i < 4; ++i) {
    char name[16];
    snprintf(name, sizeof name, "buffer-%d", pool_max[i]);
    hcd->pool[i] = dma_pool_create(name, hcd->self.controller, pool_max[i], pool_max[i], 0);
    if (!hcd->pool[i]) {
      hcd_buffer_destroy(hcd);
      return -ENOMEM;
    }
  }
  return 0;
}

void hcd_buffer_destroy(usb_hcd* hcd) {
  for (int i = 0; i < 4; ++i) {
    if (hcd->pool[i]) dma_pool_destroy(hcd->pool[i]);
    hcd->pool[i] = nullptr;
  }
}

void* hcd_buffer_alloc(usb_bus* bus, u32 size, gfp_t mem_flags, dma_addr_t* dma) {
  usb_hcd* hcd = bus_to_hcd(bus);
  if (plain_memory_only(hcd)) {
    *dma = ~0u;
    return kmalloc(size, mem_flags);
  }
  for (int i = 0; i < 4; ++i)
    if (size <= pool_max[i] && hcd->pool[i]) return dma_pool_alloc(hcd->pool[i], mem_flags, dma);
  return dma_alloc_coherent(hcd->self.controller, size, dma, mem_flags);
}

void hcd_buffer_free(usb_bus* bus, u32 size, void* addr, dma_addr_t dma) {
  usb_hcd* hcd = bus_to_hcd(bus);
  if (!addr) return;
  if (plain_memory_only(hcd)) {
    kfree(addr);
    return;
  }
  for (int i = 0; i < 4; ++i)
    if (size <= pool_max[i] && hcd->pool[i]) {
      dma_pool_free(hcd->pool[i], addr, dma);
      return;
    }
  dma_free_coherent(hcd->self.controller, size, addr, dma);
}

}  // namespace zelvo
