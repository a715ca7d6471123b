// DMA pools: small blocks of one size carved from pages of coherent DMA
// memory, for descriptors that both the CPU and a device address.
#pragma once

#include <asm/dma-coherent.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct dma_pool {
  list_head page_list;
  spinlock lock;
  u32 size;
  device* dev;
  u32 allocation;
  u32 boundary;
  char name[32];
  list_head pools;
};

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle);
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma);
void dma_pool_destroy(dma_pool* pool);
// Managed pools: destroyed when the device's driver detaches, or by
// dmam_pool_destroy, which also drops the managed record.
dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool* pool);

}  // namespace zelvo
