// DMA pools. Each page of coherent memory keeps its free blocks on a chain
// stored in the blocks themselves (the first 4 bytes of a free block hold
// the offset of the next); no block crosses the pool's boundary. Pages are
// kept until the pool is destroyed.
#include <asm/irqflags.h>
#include <zelvo/dmapool.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"

namespace zelvo {

namespace {

struct dma_page {
  list_head page_list;
  void* vaddr;
  dma_addr_t dma;
  u32 in_use;
  u32 offset;
};

dma_page* page_of_list(list_head* l) {
  return reinterpret_cast<dma_page*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(dma_page, page_list));
}

bool is_power_of_2(size_t n) { return n && !(n & (n - 1)); }

void pool_initialise_page(dma_pool* pool, dma_page* pg) {
  u32 offset = 0;
  u32 next_boundary = pool->boundary;
  do {
    u32 next = offset + pool->size;
    if (next + pool->size >= next_boundary) {
      next = next_boundary;
      next_boundary += pool->boundary;
    }
    *reinterpret_cast<u32*>(static_cast<u8*>(pg->vaddr) + offset) = next;
    offset = next;
  } while (offset < pool->allocation);
}

dma_page* pool_alloc_page(dma_pool* pool, gfp_t mem_flags) {
  auto* pg = static_cast<dma_page*>(kmalloc(sizeof(dma_page), mem_flags));
  if (!pg) return nullptr;
  pg->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &pg->dma, mem_flags);
  if (!pg->vaddr) {
    kfree(pg);
    return nullptr;
  }
  pool_initialise_page(pool, pg);
  pg->in_use = 0;
  pg->offset = 0;
  return pg;
}

}  // namespace

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary) {
  if (align == 0) align = 1;
  else if (!is_power_of_2(align)) return nullptr;
  if (size == 0) return nullptr;
  if (size < 4) size = 4;
  if (size % align) size = (size + align - 1) & ~(align - 1);
  size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
  if (!boundary) boundary = allocation;
  else if (boundary < size || !is_power_of_2(boundary)) return nullptr;
  auto* retval = static_cast<dma_pool*>(kmalloc(sizeof(dma_pool), GFP_KERNEL));
  if (!retval) return nullptr;
  strlcpy(retval->name, name, sizeof(retval->name));
  retval->dev = dev;
  INIT_LIST_HEAD(&retval->page_list);
  spin_lock_init(&retval->lock);
  retval->size = static_cast<u32>(size);
  retval->boundary = static_cast<u32>(boundary);
  retval->allocation = static_cast<u32>(allocation);
  INIT_LIST_HEAD(&retval->pools);
  return retval;
}

void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle) {
  u32 flags = spin_lock_irqsave(&pool->lock);
  dma_page* pg = nullptr;
  for (list_head* l = pool->page_list.next; l != &pool->page_list; l = l->next) {
    if (page_of_list(l)->offset < pool->allocation) {
      pg = page_of_list(l);
      break;
    }
  }
  if (!pg) {
    spin_unlock_irqrestore(&pool->lock, flags);
    pg = pool_alloc_page(pool, mem_flags);
    if (!pg) return nullptr;
    flags = spin_lock_irqsave(&pool->lock);
    list_add(&pg->page_list, &pool->page_list);
  }
  pg->in_use++;
  u32 offset = pg->offset;
  pg->offset = *reinterpret_cast<u32*>(static_cast<u8*>(pg->vaddr) + offset);
  void* retval = static_cast<u8*>(pg->vaddr) + offset;
  *handle = pg->dma + offset;
  spin_unlock_irqrestore(&pool->lock, flags);
  return retval;
}

void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma) {
  u32 flags = spin_lock_irqsave(&pool->lock);
  for (list_head* l = pool->page_list.next; l != &pool->page_list; l = l->next) {
    dma_page* pg = page_of_list(l);
    if (dma < pg->dma || dma - pg->dma >= pool->allocation) continue;
    u32 offset = static_cast<u32>(static_cast<u8*>(vaddr) - static_cast<u8*>(pg->vaddr));
    pg->in_use--;
    *reinterpret_cast<u32*>(static_cast<u8*>(vaddr)) = pg->offset;
    pg->offset = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
    return;
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
}

void dma_pool_destroy(dma_pool* pool) {
  while (!list_empty(&pool->page_list)) {
    dma_page* pg = page_of_list(pool->page_list.next);
    if (pg->in_use) printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->name, pg->vaddr);
    else dma_free_coherent(pool->dev, pool->allocation, pg->vaddr, pg->dma);
    list_del(&pg->page_list);
    kfree(pg);
  }
  kfree(pool);
}

}  // namespace zelvo
