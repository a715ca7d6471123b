// DMA pools. Each page of coherent memory keeps its free blocks on a chain
// stored in the blocks themselves (the first 4 bytes of a free block hold
// the offset of the next); no block crosses the pool's boundary. Pages are
// kept until the pool is destroyed.
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/dmapool.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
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

// Over the devices' lists of pools and their "pools" files.
mutex pools_lock;

dma_pool* pool_of_list(list_head* l) {
  return reinterpret_cast<dma_pool*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(dma_pool, pools));
}

// The "pools" file of a device: per pool, the blocks in use, all blocks,
// the block size and the pages.
long show_pools(device* dev, device_attribute*, char* buf) {
  size_t size = PAGE_SIZE;
  char* next = buf;
  int temp = scnprintf(next, size, "poolinfo - 0.1\n");
  size -= static_cast<size_t>(temp);
  next += temp;
  mutex_lock(&pools_lock);
  for (list_head* l = dev->dma_pools.next; l != &dev->dma_pools; l = l->next) {
    dma_pool* pool = pool_of_list(l);
    unsigned pages = 0, blocks = 0;
    u32 flags = spin_lock_irqsave(&pool->lock);
    for (list_head* p = pool->page_list.next; p != &pool->page_list; p = p->next) {
      ++pages;
      blocks += page_of_list(p)->in_use;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                     static_cast<size_t>(pages) * (pool->allocation / pool->size), static_cast<size_t>(pool->size),
                     pages);
    size -= static_cast<size_t>(temp);
    next += temp;
  }
  mutex_unlock(&pools_lock);
  return static_cast<long>(PAGE_SIZE - size);
}

device_attribute dev_attr_pools = {{"pools", 0444}, show_pools, nullptr};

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
  if (dev) {
    mutex_lock(&pools_lock);
    if (!dev->dma_pools.next) INIT_LIST_HEAD(&dev->dma_pools);  // a device never initialised
    int ret = list_empty(&dev->dma_pools) ? device_create_file(dev, &dev_attr_pools) : 0;
    if (ret) {
      mutex_unlock(&pools_lock);
      kfree(retval);
      return nullptr;
    }
    list_add(&retval->pools, &dev->dma_pools);
    mutex_unlock(&pools_lock);
  }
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
  if (pool->dev)
    dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
  else
    printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
}

void dma_pool_destroy(dma_pool* pool) {
  if (pool->dev) {
    mutex_lock(&pools_lock);
    list_del(&pool->pools);
    if (list_empty(&pool->dev->dma_pools)) device_remove_file(pool->dev, &dev_attr_pools);
    mutex_unlock(&pools_lock);
  }
  while (!list_empty(&pool->page_list)) {
    dma_page* pg = page_of_list(pool->page_list.next);
    if (pg->in_use) {
      if (pool->dev) dev_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name, pg->vaddr);
      else printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->name, pg->vaddr);
    } else {
      dma_free_coherent(pool->dev, pool->allocation, pg->vaddr, pg->dma);
    }
    list_del(&pg->page_list);
    kfree(pg);
  }
  kfree(pool);
}

namespace {

// The managed record holds the pool pointer.
void dmam_pool_release(device*, void* res) { dma_pool_destroy(*static_cast<dma_pool**>(res)); }

int dmam_pool_match(device*, void* res, void* match_data) { return *static_cast<dma_pool**>(res) == match_data; }

}  // namespace

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t allocation) {
  auto* ptr = static_cast<dma_pool**>(devres_alloc(dmam_pool_release, sizeof(dma_pool*), GFP_KERNEL));
  if (!ptr) return nullptr;
  dma_pool* pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
  if (pool) devres_add(dev, ptr);
  else devres_free(ptr);
  return pool;
}

void dmam_pool_destroy(dma_pool* pool) {
  device* dev = pool->dev;
  WARN_ON(devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool));
  dma_pool_destroy(pool);
}

}  // namespace zelvo
