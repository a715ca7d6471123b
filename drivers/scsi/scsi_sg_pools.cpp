// Scatter tables of commands: five pools of arrays of 8 to 128 entries,
// each with two arrays in reserve so that I/O goes on when memory is short,
// and the cache of data-buffer descriptors; made at the midlayer's start-up.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/mempool.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>

#include "scsi_priv.h"

namespace zelvo {

kmem_cache* scsi_sdb_cache;

namespace {

constexpr u32 SCSI_MAX_SG_SEGMENTS = 128;

struct scsi_host_sg_pool {
  u32 size;  // entries per array
  const char* name;
  kmem_cache* slab;
  mempool_t* pool;
};

constexpr u32 SG_MEMPOOL_SIZE = 2;

scsi_host_sg_pool scsi_sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},     {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr},   {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};

// The smallest pool whose arrays hold n entries.
scsi_host_sg_pool* sg_pool_for(u32 n) {
  BUG_ON(n == 0 || n > SCSI_MAX_SG_SEGMENTS);
  for (auto& p : scsi_sg_pools) {
    if (n <= p.size) return &p;
  }
  return nullptr;
}

void scsi_destroy_sg_pools() {
  for (auto& p : scsi_sg_pools) {
    if (p.pool) mempool_destroy(p.pool);
    if (p.slab) kmem_cache_destroy(p.slab);
    p.pool = nullptr;
    p.slab = nullptr;
  }
}

}  // namespace

int scsi_init_queue() {
  scsi_sdb_cache = kmem_cache_create("scsi_data_buffer", sizeof(scsi_data_buffer), 0, 0, nullptr);
  if (!scsi_sdb_cache) {
    printk(KERN_ERR "SCSI: can't init scsi sdb cache\n");
    return -ENOMEM;
  }
  for (auto& p : scsi_sg_pools) {
    p.slab = kmem_cache_create(p.name, p.size * sizeof(scatterlist), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!p.slab) {
      printk(KERN_ERR "SCSI: can't init sg slab %s\n", p.name);
      break;
    }
    p.pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, p.slab);
    if (!p.pool) {
      printk(KERN_ERR "SCSI: can't init sg mempool %s\n", p.name);
      break;
    }
  }
  if (scsi_sg_pools[array_size(scsi_sg_pools) - 1].pool) return 0;
  scsi_exit_queue();
  return -ENOMEM;
}

void scsi_exit_queue() {
  scsi_destroy_sg_pools();
  if (scsi_sdb_cache) kmem_cache_destroy(scsi_sdb_cache);
  scsi_sdb_cache = nullptr;
}

scatterlist* scsi_alloc_sgtable(u32 nents, gfp_t gfp) {
  return static_cast<scatterlist*>(mempool_alloc(sg_pool_for(nents)->pool, gfp));
}

void scsi_free_sgtable(scatterlist* sgl, u32 nents) { mempool_free(sgl, sg_pool_for(nents)->pool); }

}  // namespace zelvo
